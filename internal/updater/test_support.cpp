#include "internal/updater/test_support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace updater::testing {
namespace {

// Debian's interpreter, not whatever python3 is first on PATH.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";

std::string sourceRoot() {
  const char* root = std::getenv("SOURCE_ROOT");
  return root != nullptr ? root : "../..";
}

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

pid_t spawnWithPipe(const std::vector<std::string>& argv, int& readEnd) {
  int fds[2];
  require(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // openssl's chatter
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  readEnd = fds[0];
  return pid;
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/updater-test-XXXXXX";
  require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

int run(const std::vector<std::string>& argv, std::string* out) {
  int fd = -1;
  pid_t pid = spawnWithPipe(argv, fd);
  if (pid < 0) return -1;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out != nullptr) out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeFile(const std::string& path, std::string_view data, mode_t mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  require(f.good(), "write " + path);
  f.close();
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string sha256Hex(std::string_view data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

TestKeys::TestKeys() {
  const std::string d = dir_.path();
  ca_ = d + "/ca.pem";
  cert_ = d + "/server.pem";
  key_ = d + "/server.key";
  signKey_ = d + "/sign.key";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  require(run(with(with({kOpenssl, "req", "-x509"}, ec), {"-keyout", d + "/ca.key", "-out", ca_, "-days", "2",
                                                          "-subj", "/CN=updater test CA"})) == 0,
          "CA");
  require(run(with(with({kOpenssl, "req"}, ec),
                   {"-keyout", key_, "-out", d + "/server.csr", "-subj", "/CN=localhost"})) == 0,
          "server key");
  writeFile(d + "/ext.cnf",
            "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
            "extendedKeyUsage=serverAuth\n");
  require(run({kOpenssl, "x509", "-req", "-in", d + "/server.csr", "-CA", ca_, "-CAkey", d + "/ca.key",
               "-CAcreateserial", "-out", cert_, "-days", "2", "-extfile", d + "/ext.cnf"}) == 0,
          "server certificate");
  require(run({kOpenssl, "genpkey", "-algorithm", "ed25519", "-out", signKey_}) == 0, "signing key");
  std::string der;
  require(
      run({kOpenssl, "pkey", "-in", signKey_, "-pubout", "-outform", "DER"}, &der) == 0 && der.size() >= 32,
      "public key");
  publicKey_ = encodeBase64(std::string_view(der).substr(der.size() - 32));
}

std::string TestKeys::sign(std::string_view data) const {
  static std::atomic<int> counter{0};
  const std::string msg = dir_ / ("msg" + std::to_string(counter++));
  writeFile(msg, data);
  std::string sig;
  require(run({kOpenssl, "pkeyutl", "-sign", "-rawin", "-inkey", signKey_, "-in", msg}, &sig) == 0 &&
              sig.size() == 64,
          "sign");
  return encodeBase64(sig);
}

void TestKeys::signManifest(Manifest& m) const { m.Sig = sign(CanonicalSigningBytes(m)); }

TestServer::TestServer(const TestKeys& keys, std::string root) : root_(std::move(root)) {
  int fd = -1;
  pid_ = spawnWithPipe({kPython, sourceRoot() + "/internal/updater/testdata/https_server.py", root_,
                        keys.certFile(), keys.keyFile()},
                       fd);
  require(pid_ > 0, "start the test server");
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(fd);
  require(line.starts_with("PORT "), "test server did not start");
  port_ = std::stoi(line.substr(5));
}

TestServer::~TestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TestServer::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + "/" + std::string(path);
}

void makeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  boost::json::array list;
  for (const auto& e : entries) {
    list.push_back(boost::json::object{{"name", e.name}, {"data", encodeBase64(e.data)}, {"mode", e.mode}});
  }
  const std::string entriesPath = path + ".json";
  writeFile(entriesPath, boost::json::serialize(list));
  require(run({kPython, sourceRoot() + "/internal/updater/testdata/make_zip.py", path, entriesPath}) == 0,
          "make zip");
  ::unlink(entriesPath.c_str());
}

Settings testSettings(const TestKeys& keys) {
  Settings s;
  s.allowedHost = "localhost";
  s.publicKey = keys.publicKeyBase64();
  s.currentVersion = "1.0.0";
  s.productID = kProductID;
  s.platform = "linux";
  s.arch = "amd64";
  s.manifestName = "linux.json";
  s.testCAFile = keys.caFile();
  return s;
}

}  // namespace updater::testing
