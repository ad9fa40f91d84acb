// Test fixtures of the updater: temporary folders, child processes, a test PKI and signing
// key made with the openssl command line, the HTTPS test server, and ZIP archives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/sync.h"
#include "internal/updater/internal.h"

namespace updater::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Runs argv (argv[0] a path) to completion; returns its exit status, -1 when it could not be
// started or was killed. Standard output goes to *out when given, standard error nowhere.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

void writeFile(const std::string& path, std::string_view data, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
std::string sha256Hex(std::string_view data);

// A CA, a server certificate for localhost and 127.0.0.1, and an Ed25519 signing key, made
// fresh in a temporary folder.
class TestKeys {
 public:
  TestKeys();
  const std::string& caFile() const { return ca_; }
  const std::string& certFile() const { return cert_; }
  const std::string& keyFile() const { return key_; }
  const std::string& publicKeyBase64() const { return publicKey_; }
  // Base64 of the Ed25519 signature of data, made by the openssl command line.
  std::string sign(std::string_view data) const;
  // Fills m.Sig.
  void signManifest(Manifest& m) const;

 private:
  TempDir dir_;
  std::string ca_, cert_, key_, signKey_, publicKey_;
};

// testdata/https_server.py under Debian's python3, serving root. Allowed host: "localhost".
// Killed (with its group) when the object goes.
class TestServer {
 public:
  TestServer(const TestKeys& keys, std::string root);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  int port() const { return port_; }
  std::string url(std::string_view path) const;  // https://localhost:PORT/path
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  int port_ = 0;
  base::Process process_;
  base::TaskGroup runner_{1};  // run() of process_, until the kill; after it, so joined first
};

struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t mode = 0100644;  // Unix mode with type bits; S_IFLNK makes a symbolic link
};
void makeZip(const std::string& path, const std::vector<ZipEntry>& entries);

// Settings for the test server and keys; current version 1.0.0.
Settings testSettings(const TestKeys& keys);

}  // namespace updater::testing
