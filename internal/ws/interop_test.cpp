// The client against WebSocket servers we did not write (node's ws, Python's websockets,
// Boost.Beast), over ws and wss with a certificate authority made for this run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/base/fd.h"
#include "internal/ws/ws.h"

extern char** environ;

namespace ws {
namespace {

using namespace std::literals;
namespace fs = std::filesystem;

std::string sourceRoot() {
  const char* r = std::getenv("SOURCE_ROOT");
  return r ? r : ".";
}

// A server process; "PORT <n>" on its stdout says it is listening. Ended in the destructor.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv) {
    auto out = base::makePipe();
    if (!out) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    out->write.reset();
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pid_ > 0 && got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out->read.get(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out->read.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.rfind("PORT ", 0) == 0) port_ = std::atoi(got.c_str() + 5);
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A CA, a server certificate for localhost and 127.0.0.1, and one for another name, in a
// temporary directory removed at the end. Keys never leave it.
class Certs {
 public:
  Certs() {
    char tmpl[] = "/tmp/ws-interop-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::ofstream(dir_ / "good.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    std::ofstream(dir_ / "other.ext") << "subjectAltName=DNS:other.test\n";
    const std::string d = dir_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    ok_ = run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=ws-test-ca" +
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") == 0;
    for (const char* name : {"good", "other"}) {
      std::string n = d + "/" + name;
      ok_ = ok_ && run("openssl req" + ec + "-keyout " + n + ".key -out " + n + ".csr -subj /CN=" + name) == 0 &&
            run("openssl x509 -req -in " + n + ".csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2" +
                " -out " + n + ".pem -extfile " + n + ".ext") == 0;
    }
  }
  ~Certs() { fs::remove_all(dir_); }
  bool ok() const { return ok_; }
  std::string ca() const { return (dir_ / "ca.pem").string(); }
  std::string cert(const char* name) const { return (dir_ / (std::string(name) + ".pem")).string(); }
  std::string key(const char* name) const { return (dir_ / (std::string(name) + ".key")).string(); }

 private:
  fs::path dir_;
  bool ok_ = false;
};

enum class Kind { Node, Python, Beast };

std::unique_ptr<Peer> startPeer(Kind kind, const Certs* certs, const char* certName = "good") {
  std::vector<std::string> tls;
  if (certs) tls = {certs->cert(certName), certs->key(certName)};
  std::vector<std::string> argv;
  switch (kind) {
    case Kind::Node:
      argv = {"node", sourceRoot() + "/tests/peers/node_server.js"};
      if (certs) argv.insert(argv.end(), {"--cert", tls[0], "--key", tls[1]});
      break;
    case Kind::Python:
      // Debian's interpreter, which has python3-websockets, whatever python3 is first on PATH.
      argv = {"/usr/bin/python3", sourceRoot() + "/tests/peers/py_server.py"};
      argv.insert(argv.end(), tls.begin(), tls.end());
      break;
    case Kind::Beast:
      argv = {BEAST_SERVER};
      argv.insert(argv.end(), tls.begin(), tls.end());
      break;
  }
  return std::make_unique<Peer>(argv);
}

struct Param {
  Kind kind;
  bool tls;
};

std::string name(const ::testing::TestParamInfo<Param>& p) {
  const char* k = p.param.kind == Kind::Node ? "Node" : p.param.kind == Kind::Python ? "Python" : "Beast";
  return std::string(k) + (p.param.tls ? "Wss" : "Ws");
}

class Interop : public ::testing::TestWithParam<Param> {
 protected:
  static void SetUpTestSuite() { certs_ = new Certs(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    if (GetParam().kind == Kind::Node && !fs::exists(sourceRoot() + "/tests/peers/node_modules/ws")) {
      GTEST_SKIP() << "node peer not installed: run npm ci in tests/peers";
    }
    ASSERT_TRUE(!GetParam().tls || certs_->ok()) << "openssl could not make the test certificates";
    peer_ = startPeer(GetParam().kind, GetParam().tls ? certs_ : nullptr);
    ASSERT_GT(peer_->port(), 0) << "peer did not start";
  }

  std::string url(const char* host = "localhost") const {
    return std::string(GetParam().tls ? "wss://" : "ws://") + host + ":" + std::to_string(peer_->port()) + "/echo?x=1";
  }

  base::Result<std::shared_ptr<Conn>> dial(const char* host = "localhost") {
    DialOptions opts;
    if (GetParam().tls) opts.extraCAFiles = {certs_->ca()};
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 15s);
    auto c = Dial(ctx, url(host), opts);
    cancel();
    return c;
  }

  static Certs* certs_;
  std::unique_ptr<Peer> peer_;
};

Certs* Interop::certs_ = nullptr;

std::string pattern(size_t n, bool text) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = text ? static_cast<char>('a' + i % 26) : static_cast<char>(i * 131 + (i >> 9));
  return s;
}

TEST_P(Interop, EchoOfEverySize) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().text();
  for (size_t n : {0, 125, 126, 65535, 65536, 16 << 20}) {
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (binary ? " binary" : " text"));
      std::string payload = pattern(n, !binary);
      ASSERT_TRUE((*c)->WriteMessage(binary, payload));
      auto m = (*c)->ReadMessage();
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->binary, binary);
      EXPECT_TRUE(m->payload == payload) << m->payload.size();
    }
  }
  EXPECT_TRUE((*c)->Close());
}

TEST_P(Interop, FragmentsPingsAndCloseHandshake) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->Write("cmd:frag"));
  auto m = (*c)->Read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, "Hello world");

  // The server's ping arrives before "ping sent"; reading it answers it.
  ASSERT_TRUE((*c)->Write("cmd:ping:payload-42"));
  m = (*c)->Read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, "ping sent");
  ASSERT_TRUE((*c)->Write("cmd:pongs"));
  m = (*c)->Read();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, "pong:payload-42");

  ASSERT_TRUE((*c)->Ping());
  ASSERT_TRUE((*c)->Write("cmd:close"));
  EXPECT_EQ((*c)->Read().error().text(), "EOF");
  EXPECT_TRUE((*c)->Close());
}

TEST_P(Interop, CloseFromAnotherThreadWakesTheReader) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().text();
  std::atomic<bool> reading{false};
  base::Result<Message> got = base::fail("");
  std::thread reader([&] {
    reading = true;
    got = (*c)->ReadMessage();
  });
  while (!reading) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE((*c)->Close());
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "ws: connection closed");
}

TEST_P(Interop, ManyWritersWhileOneReads) {
  auto c = dial();
  ASSERT_TRUE(c) << c.error().text();
  constexpr int kWriters = 6, kEach = 60;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string p(1 + (i * 7919) % 70000, static_cast<char>('A' + w));
        ASSERT_TRUE((*c)->WriteBinary(p));
        if (i % 20 == 0) {
          ASSERT_TRUE((*c)->Ping());
        }
      }
    });
  }
  std::map<char, int> counts;
  for (int i = 0; i < kWriters * kEach; ++i) {
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ(m->payload.find_first_not_of(m->payload[0]), std::string::npos);
    ++counts[m->payload[0]];
  }
  for (auto& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[static_cast<char>('A' + w)], kEach);
  EXPECT_TRUE((*c)->Close());
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop,
                         ::testing::Values(Param{Kind::Node, false}, Param{Kind::Node, true}, Param{Kind::Python, false},
                                           Param{Kind::Python, true}, Param{Kind::Beast, false}, Param{Kind::Beast, true}),
                         name);

// Certificate checks, against the Python peer (always installed with the system).
class Verification : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certs(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(certs_->ok()); }
  static Certs* certs_;
};
Certs* Verification::certs_ = nullptr;

TEST_F(Verification, TrustNameAndAddressAreChecked) {
  Peer good({"/usr/bin/python3", sourceRoot() + "/tests/peers/py_server.py", certs_->cert("good"), certs_->key("good")});
  Peer other({"/usr/bin/python3", sourceRoot() + "/tests/peers/py_server.py", certs_->cert("other"), certs_->key("other")});
  ASSERT_GT(good.port(), 0);
  ASSERT_GT(other.port(), 0);
  DialOptions trusted;
  trusted.extraCAFiles = {certs_->ca()};
  auto at = [](const char* host, int port) { return "wss://"s + host + ":" + std::to_string(port) + "/?elevate_secret=S3CRET"; };
  struct Case {
    const char* name;
    std::string url;
    DialOptions opts;
    const char* want;  // nullptr: connects
  } cases[] = {
      {"trusted name", at("localhost", good.port()), trusted, nullptr},
      {"trusted address", at("127.0.0.1", good.port()), trusted, nullptr},
      {"only the system store", at("localhost", good.port()), {},
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"certificate for another name", at("localhost", other.port()), trusted,
       "tls: certificate verify failed: hostname mismatch"},
      {"certificate without the address", at("127.0.0.1", other.port()), trusted,
       "tls: certificate verify failed: IP address mismatch"},
      {"plain TCP to a TLS server", "ws://localhost:" + std::to_string(good.port()) + "/", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 10s);
    auto conn = Dial(ctx, c.url, c.opts);
    cancel();
    if (std::string_view(c.name) == "plain TCP to a TLS server") {
      EXPECT_FALSE(conn);
      continue;
    }
    if (!c.want) {
      ASSERT_TRUE(conn) << conn.error().text();
      ASSERT_TRUE((*conn)->Write("hi"));
      EXPECT_EQ(*(*conn)->Read(), "hi");
      continue;
    }
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.want);
  }
}

}  // namespace
}  // namespace ws
