// The updater's steps, exposed for its tests and its fuzz target. The rest of the program
// uses updater.h only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "internal/base/clock.h"
#include "internal/updater/http.h"
#include "internal/updater/updater.h"

namespace updater {

#if defined(__APPLE__)
inline constexpr const char* kManifestPlatform = "darwin";
inline constexpr const char* kManifestName = "mac.json";
#else
inline constexpr const char* kManifestPlatform = "linux";
inline constexpr const char* kManifestName = "linux.json";
#endif
#if defined(__aarch64__) || defined(__arm64__)
inline constexpr const char* kArch = "arm64";
#else
inline constexpr const char* kArch = "amd64";
#endif

inline constexpr size_t kMaxManifestBytes = 65536;
inline constexpr int64_t kMaxPackageBytes = 104857600;  // 100 MiB
inline constexpr base::Duration kCheckTimeout = std::chrono::seconds(15);
inline constexpr base::Duration kDownloadTimeout = std::chrono::seconds(120);

// Deployment values, the build's by default. Tests substitute their own host, key and CA.
struct Settings {
  std::string baseURL = build::kUpdateBaseURL;
  std::string allowedHost = build::kAllowedUpdateHost;
  std::string publicKey = build::kUpdatePublicKey;
  std::string currentVersion = build::kCurrentVersion;
  std::string productID = kProductID;
  std::string platform = kManifestPlatform;
  std::string arch = kArch;
  std::string manifestName = kManifestName;
  std::string testCAFile;  // empty in production: the system trust store only
};

using PublicKey = std::array<unsigned char, 32>;

struct VersionTriple {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

VersionTriple parseVersion(std::string_view text);
base::Status validateUpdateURL(std::string_view text,
                               std::string_view allowedHost = build::kAllowedUpdateHost);
base::Result<std::string> validateSHA256Hex(std::string_view text);
base::Result<PublicKey> parsePublicKey(std::string_view text);

// Strict standard Base64 with padding; nullopt on any fault.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);

// The manifest's JSON: an object whose known keys hold strings (Size an integer) or null;
// other keys are ignored, the last of duplicate keys wins.
base::Result<Manifest> decodeManifest(std::string_view json);
// Keys in the published order; product, platform, arch, size, notes and sig left out when empty.
std::string encodeManifest(const Manifest& m);

// Everything the check does with a manifest body once it has been fetched: decode, normalise
// and validate every field, verify the signature, compare with the running version.
base::Result<CheckResult> evaluateManifest(std::string_view body, const Settings& s, const PublicKey& key);
// The product, platform and architecture the manifest is meant for.
base::Status checkProduct(const Manifest& m, const Settings& s);
base::Status checkPlatform(const Manifest& m, const Settings& s);

HttpClient defaultHTTPClient(base::Duration timeout, const Settings& s = {});
base::Result<CheckResult> checkURL(const base::Ctx& ctx, const HttpClient& client,
                                   std::string_view manifestURL, const Settings& s, const PublicKey& key);
base::Result<CheckResult> checkWith(const base::Ctx& ctx, const Settings& s);

// Counts downloaded bytes and reports "downloading" at most once per 64 KiB or 50 ms.
class progressWriter {
 public:
  progressWriter(int64_t total, ProgressFunc onProgress, const base::Clock& clock = base::Clock::system());
  void Write(std::string_view chunk);
  int64_t downloaded() const { return downloaded_; }

 private:
  const base::Clock& clock_;
  int64_t total_;
  int64_t downloaded_ = 0;
  base::TimePoint lastEmit_;
  int64_t lastBytes_ = 0;
  ProgressFunc onProgress_;
};

// Streams the package to destination (created exclusively) and into SHA-256 in one pass,
// checks cap, size and hash, then hashes the file again from disk. Removes the file on any
// failure after it was created.
base::Status downloadAndVerifyWithProgress(const base::Ctx& ctx, const HttpClient& client, const Manifest& m,
                                           const std::string& destination, const ProgressFunc& onProgress,
                                           const Settings& s = {});
base::Status verifyFileSHA256(const std::string& path, std::string_view expected, int64_t size);

// Platform steps of the installation, native by default; tests substitute what they must.
struct PlatformOps {
  // Absolute path of the running executable.
  std::function<base::Result<std::string>()> executablePath;
  // Unpacks the package into an existing empty folder.
  std::function<base::Status(const base::Ctx&, const std::string& zip, const std::string& dir)> unpack;
  // Checks the unpacked bundle before it may replace the running one.
  std::function<base::Status(const base::Ctx&, const std::string& bundle)> verifyBundle;
  // Starts argv[0] with argv in a new session, standard streams on /dev/null, not waited for.
  std::function<base::Status(const std::vector<std::string>& argv)> startDetached;
  // The shell line of the install script that starts the bundle at "$APP".
  std::string launchLine;
};
// This system's steps: linuxOps() or macosOps().
PlatformOps nativeOps();

// How a system tool run to its end went.
struct ToolResult {
  bool ok = false;
  std::string failure;  // "exit status 1", "signal: killed" or why it could not start
  std::string output;   // standard output and error together, trimmed
};
using ToolRunner = std::function<ToolResult(const base::Ctx&, const std::vector<std::string>& argv)>;
// Runs argv (argv[0] a path) under ctx; its end kills the tool's group.
ToolResult runTool(const base::Ctx& ctx, const std::vector<std::string>& argv);

// Linux: unzipSafely unpacks, the bundle must hold its program, the script starts it directly.
PlatformOps linuxOps();
// macOS: ditto unpacks, codesign and spctl vouch for the new bundle (deep signature, the signing
// team `team`, Gatekeeper), open relaunches; every tool through `run`, by its absolute path.
PlatformOps macosOps(const ToolRunner& run = runTool, const std::string& team = build::kSigningTeamID);
// codesign's argument for "signed by Apple's chain, leaf certificate of `team`".
std::string teamRequirement(const std::string& team);

// The running program's absolute path: the system's answer, made absolute against the working
// directory when the system gave it relative.
base::Result<std::string> executablePath();
// `path` made absolute against `cwd` ("./" dropped); an absolute path as it is.
std::string absoluteFrom(std::string path, const std::string& cwd);

// The install script: constant text, values only from "$1".."$4" (PID APP NEW_APP WORK_DIR).
std::string installScript(std::string_view launchLine);

base::Result<std::string> findAppBundle(const std::string& executable);
base::Status checkAppWritable(const std::string& bundle);
base::Result<std::string> findExtractedApp(const std::string& directory);

base::Status applyPlatform(const base::Ctx& ctx, const HttpClient& client, const Manifest& m,
                           const ProgressFunc& onProgress, const Settings& s, const PlatformOps& ops);
base::Status applyWith(const base::Ctx& ctx, const Manifest& m, const ProgressFunc& onProgress,
                       const Settings& s, const PlatformOps& ops);
void cleanupOld(const PlatformOps& ops);

// Unpacking without a code signature to lean on: names that are absolute or hold "." or
// ".." components, duplicates, symbolic links and special files are refused; files are
// created exclusively without following links, with the archive's executable bits.
struct UnzipLimits {
  uint64_t maxBytes = uint64_t{1} << 30;  // unpacked total
  uint64_t maxEntries = 100000;
};
base::Status unzipSafely(const base::Ctx& ctx, const std::string& zip, const std::string& dir,
                         const UnzipLimits& limits = {});

}  // namespace updater
