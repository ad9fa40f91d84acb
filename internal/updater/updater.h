// Self-update: the check of the Ed25519-signed update manifest and the installation of a
// newer application bundle in place of the running one.
//
// Check and ApplyWithProgress block: run them on a background task. Neither keeps state
// between calls, so several may run at once (the window bridge allows one flow at a time).
// Errors are the Russian texts the window shows after its own prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace updater {

inline constexpr const char* kProductID = "support-agent";

// The manifest published next to the packages. All fields but Notes and Sig are signed.
struct Manifest {
  std::string Product;   // "product": must equal kProductID (trimmed, case-insensitive)
  std::string Platform;  // "platform": "darwin" on macOS, "linux" on Linux
  std::string Arch;      // "arch": this machine's architecture, "universal" or empty
  std::string Version;   // "version": dotted numbers, required
  std::string URL;       // "url": HTTPS address of the ZIP package on the update host
  std::string SHA256;    // "sha256": 64 hexadecimal digits of the package
  int64_t Size = 0;      // "size": package size in bytes; 0 means not stated
  std::string Notes;     // "notes": release notes, not signed, not used
  std::string Sig;       // "sig": standard Base64 of the 64-byte Ed25519 signature
};

struct CheckResult {
  Manifest manifest;   // trimmed Version and URL, lower-case SHA256
  bool newer = false;  // manifest's version above the running one
};

struct ProgressEvent {
  std::string Phase;       // "downloading", "verifying" or "installing"
  int64_t Downloaded = 0;  // bytes so far
  int64_t Total = 0;       // 0 or -1 when the size is not known
};
// Called on the task running ApplyWithProgress; must not block for long.
using ProgressFunc = std::function<void(const ProgressEvent&)>;

// Fetches and verifies the manifest for this platform from the build's update address
// (15-second limit, on top of ctx). A valid manifest that is not newer comes back with
// newer == false, not as an error.
base::Result<CheckResult> Check(const base::Ctx& ctx);

// Installs the bundle the manifest names: refuses anything not newer than the running
// version, verifies the manifest again, downloads and verifies the package, unpacks it and
// starts the detached install script, which waits for this process to exit, swaps the
// bundles and relaunches. On success the caller should quit promptly. onProgress may be empty.
base::Status ApplyWithProgress(const base::Ctx& ctx, const Manifest& manifest,
                               const ProgressFunc& onProgress = {});

// Removes the previous bundle ("<bundle>.old") left by an installation. Call once at start,
// before anything else; every error is ignored.
void cleanupOldPlatform();

// -1, 0 or 1 as version a is older than, equal to or newer than b ("v1.2.3", "1.2.3-beta"
// and "1.2.3+build" all read as 1.2.3; a missing or non-numeric part counts as 0).
int CompareVersions(std::string_view a, std::string_view b);

// Checks the manifest's Ed25519 signature over CanonicalSigningBytes with a 32-byte key.
base::Status VerifyManifest(const Manifest& manifest, std::span<const unsigned char> publicKey);

// The signed text: Product, Platform, Arch, Version, URL (each trimmed), SHA256 (trimmed,
// lower case) and Size in decimal, separated by "\n", with no line feed at the end.
std::string CanonicalSigningBytes(const Manifest& manifest);

}  // namespace updater
