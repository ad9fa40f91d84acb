// Installation: checks, the work folder beside the running bundle, download, unpacking,
// bundle checks, and the detached install script that swaps the bundles after we quit.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "internal/base/fd.h"
#include "internal/base/scope_exit.h"
#include "internal/base/text.h"
#include "internal/updater/internal.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

std::string parentOf(const std::string& path) {
  const std::string p = fs::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // does not follow symbolic links
}

base::Error errorCodeError(const std::string& what, const std::error_code& ec) {
  return base::Error(what + ": " + ec.message());
}

}  // namespace

// Waits for the agent to exit (about 30 s at most), swaps the bundles and starts whatever
// bundle then stands at APP on every way out, so the user is never left without the
// program. The previous bundle stays at APP.old until the new version has started and
// removed it. Clean-up failures cannot stop the relaunch.
std::string installScript(std::string_view launchLine) {
  static constexpr std::string_view kHead = R"SH(#!/bin/sh
set -e
PID=$1
APP=$2
NEW_APP=$3
WORK_DIR=$4

launch() {
)SH";
  static constexpr std::string_view kTail = R"SH(
}

finish() {
  rm -rf -- "$WORK_DIR" 2>/dev/null || :
  if [ -d "$APP" ]; then launch || :; fi
  exit "$1"
}

i=0
while kill -0 "$PID" 2>/dev/null; do
  i=$((i + 1))
  if [ "$i" -ge 150 ]; then break; fi
  sleep 0.2
done

rm -rf -- "$APP.old" 2>/dev/null || :
# A leftover that would not go away would swallow APP as a subfolder.
if [ -e "$APP.old" ] || [ -L "$APP.old" ]; then finish 1; fi
if ! mv -- "$APP" "$APP.old"; then finish 1; fi
if ! mv -- "$NEW_APP" "$APP"; then
  mv -- "$APP.old" "$APP" 2>/dev/null || :
  finish 1
fi
finish 0
)SH";
  std::string out;
  out.reserve(kHead.size() + launchLine.size() + kTail.size() + 2);
  out += kHead;
  out += "  ";
  out += launchLine;
  out += kTail;
  return out;
}

base::Result<std::string> findAppBundle(const std::string& executable) {
  std::error_code ec;
  fs::path path = fs::canonical(executable, ec);
  if (ec) path = executable;
  for (path = path.parent_path();; path = path.parent_path()) {
    if (path.string().ends_with(".app")) return path.string();
    if (path.parent_path() == path || path.empty()) {
      return base::fail("автообновление на macOS работает только из бандла .app");
    }
  }
}

base::Status checkAppWritable(const std::string& bundle) {
  // Gatekeeper runs a quarantined bundle that was never moved from a random read-only copy
  // (App Translocation): the user's remedy is the same as from a disk image.
  if (bundle.starts_with("/Volumes/") || bundle.find("/AppTranslocation/") != std::string::npos) {
    return base::fail(
        "перетащите приложение из образа DMG в папку «Программы» (/Applications) и повторите обновление");
  }
  const std::string dir = parentOf(bundle);
  std::string name = dir + "/.velmar-support-write-test-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::fail(base::errnoError("mkstemp").wrap(fmt::format(
        "нет прав на запись в {} (переместите приложение в /Applications или ~/Applications)", dir)));
  }
  ::close(fd);
  ::unlink(name.c_str());
  return {};
}

base::Result<std::string> findExtractedApp(const std::string& directory) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::fail(errorCodeError(directory, ec));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!name.ends_with(".app")) continue;
    const std::string path = directory + "/" + name;
    // symlink_status: a link named X.app is not a bundle, wherever it points.
    if (fs::is_directory(fs::symlink_status(path, ec))) return path;
  }
  return base::fail("в архиве обновления не найден .app бандл");
}

base::Status applyPlatform(const base::Ctx& ctx, const HttpClient& client, const Manifest& m,
                           const ProgressFunc& onProgress, const Settings& s, const PlatformOps& ops) {
  auto exe = ops.executablePath();
  if (!exe) return base::fail(exe.error().wrap("не удалось определить путь приложения"));
  auto bundle = findAppBundle(*exe);
  if (!bundle) return base::fail(bundle.error());
  if (auto st = checkAppWritable(*bundle); !st) return st;

  // Beside the bundle rather than in the temporary folder: the same file system, so the
  // script's renames are atomic and cannot turn into half-done copies.
  std::string pattern = parentOf(*bundle) + "/.velmar-support-update-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::fail(base::errnoError("mkdtemp").wrap("не удалось создать временную папку"));
  }
  const std::string work = pattern;
  // Removed unless the installation gets as far as starting the script.
  base::ScopeExit removeWork([&work] { removeTree(work); });

  const std::string zip = work + "/update.zip";
  if (auto st = downloadAndVerifyWithProgress(ctx, client, m, zip, onProgress, s); !st) return st;
  const std::string unpacked = work + "/unpacked";
  if (::mkdir(unpacked.c_str(), 0755) != 0) return base::fail(base::errnoError(unpacked.c_str()));
  if (auto st = ops.unpack(ctx, zip, unpacked); !st)
    return base::fail(st.error().wrap("ошибка распаковки обновления"));
  ::unlink(zip.c_str());  // no longer needed; the bundle may be large enough for space to matter
  auto newApp = findExtractedApp(unpacked);
  if (!newApp) return base::fail(newApp.error());
  if (auto st = ops.verifyBundle(ctx, *newApp); !st) return st;

  if (onProgress) onProgress(ProgressEvent{"installing", m.Size > 0 ? m.Size : -1, m.Size});

  const std::string scriptPath = work + "/apply.sh";
  const std::string script = installScript(ops.launchLine);
  {
    base::UniqueFd fd(::open(scriptPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!fd)
      return base::fail(
          base::errnoError(scriptPath.c_str()).wrap("не удалось подготовить скрипт обновления"));
    std::string_view rest = script;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return base::fail(base::errnoError("write").wrap("не удалось подготовить скрипт обновления"));
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd.release()) != 0) {
      return base::fail(base::errnoError("close").wrap("не удалось подготовить скрипт обновления"));
    }
  }
  if (auto st = ops.startDetached(
          {"/bin/sh", scriptPath, std::to_string(::getpid()), *bundle, *newApp, work});
      !st) {
    return base::fail(st.error().wrap("не удалось запустить скрипт обновления"));
  }
  removeWork.release();  // the script owns it now
  return {};
}

base::Status applyWith(const base::Ctx& ctx, const Manifest& m, const ProgressFunc& onProgress,
                       const Settings& s, const PlatformOps& ops) {
  if (CompareVersions(m.Version, s.currentVersion) <= 0) {
    return base::fail(fmt::format("откат на версию {} запрещён (текущая {})", m.Version, s.currentVersion));
  }
  auto key = parsePublicKey(s.publicKey);
  if (!key) return base::fail(key.error());
  if (auto st = checkProduct(m, s); !st) return st;
  if (auto st = checkPlatform(m, s); !st) return st;
  if (auto st = VerifyManifest(m, *key); !st) return st;
  const HttpClient client = defaultHTTPClient(kDownloadTimeout, s);
  return applyPlatform(ctx, client, m, onProgress, s, ops);
}

base::Status ApplyWithProgress(const base::Ctx& ctx, const Manifest& m, const ProgressFunc& onProgress) {
  return applyWith(ctx, m, onProgress, Settings{}, nativeOps());
}

void cleanupOld(const PlatformOps& ops) {
  auto exe = ops.executablePath();
  if (!exe) return;
  auto bundle = findAppBundle(*exe);
  if (!bundle) return;
  removeTree(*bundle + ".old");
}

void cleanupOldPlatform() { cleanupOld(nativeOps()); }

}  // namespace updater
