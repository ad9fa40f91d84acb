// Installation steps on Linux. A bundle mirrors the macOS layout: X.app/Contents/MacOS/
// support-agent is the program, so findAppBundle works the same on both. There is no code
// signature to check: the signed manifest's SHA-256 of the package is the trust anchor, and
// the archive is unpacked defensively (unzipSafely).
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/updater/internal.h"

extern char** environ;

namespace updater {
namespace {

constexpr const char* kBundleExecutable = "Contents/MacOS/support-agent";

base::Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::fail(base::errnoError("/proc/self/exe"));
  if (static_cast<size_t>(n) >= buf.size()) return base::fail("/proc/self/exe: путь слишком длинный");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The relaunch needs the program inside the new bundle; without it the swap would leave
// the user with nothing to start.
base::Status verifyBundle(const base::Ctx&, const std::string& bundle) {
  const std::string exe = bundle + "/" + kBundleExecutable;
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return base::fail(fmt::format("в обновлении нет исполняемого файла {}", kBundleExecutable));
  }
  return {};
}

base::Status startDetached(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A new session: no controlling terminal, and it outlives us. Our blocked stop signals and
  // handled signals are not passed on.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(fmt::format("{}: {}", argv[0], std::strerror(rc)));
  return {};
}

}  // namespace

PlatformOps nativeOps() {
  PlatformOps ops;
  ops.executablePath = executablePath;
  ops.unpack = [](const base::Ctx& ctx, const std::string& zip, const std::string& dir) {
    return unzipSafely(ctx, zip, dir);
  };
  ops.verifyBundle = verifyBundle;
  ops.startDetached = startDetached;
  ops.launchLine = fmt::format("\"$APP/{}\" </dev/null >/dev/null 2>&1 &", kBundleExecutable);
  return ops;
}

}  // namespace updater
