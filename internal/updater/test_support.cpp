#include "internal/updater/test_support.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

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
  base::Process p;
  if (!p.start(argv)) return -1;
  // Standard error is openssl's chatter.
  auto status = p.run([&](std::string_view b) { if (out != nullptr) out->append(b); }, [](std::string_view) {});
  return status && status->signal == 0 ? status->code : -1;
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
  require(process_.start({kPython, sourceRoot() + "/internal/updater/testdata/https_server.py", root_,
                          keys.certFile(), keys.keyFile()})
              .has_value(),
          "start the test server");
  // It serves until killed; its first line says where. Anything after that is not ours to read.
  auto firstLine = std::make_shared<std::promise<std::string>>();
  runner_.spawn([this, firstLine] {
    std::string line;
    bool told = false;
    auto tell = [&] {
      if (!told) firstLine->set_value(line);
      told = true;
    };
    auto sink = [&](std::string_view b) {
      if (told) return;
      const auto end = b.find('\n');
      line.append(b.substr(0, end));
      if (end != std::string_view::npos) tell();
    };
    (void)process_.run(sink, [](std::string_view) {});
    tell();  // it ended without a whole line
  });
  const std::string line = firstLine->get_future().get();
  if (!line.starts_with("PORT ")) {
    // No destructor for a constructor that throws: the server goes here.
    process_.killGroup();
    runner_.join();
    require(false, "test server did not start");
  }
  port_ = std::stoi(line.substr(5));
}

TestServer::~TestServer() {
  process_.killGroup();
  runner_.join();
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
