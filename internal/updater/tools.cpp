// The installation steps of each system. Only the running program's path comes from the
// native layer; which tools run, with which arguments, and how the install script is started
// are decided here, so both systems' steps are built and tested on either.
#include <fmt/format.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/fd.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/platform/api/executable.h"
#include "internal/updater/internal.h"

namespace updater {
namespace {

// A bundle has the macOS layout on both systems: X.app/Contents/MacOS/support-agent is the
// program, so findAppBundle works the same everywhere.
constexpr const char* kBundleExecutable = "Contents/MacOS/support-agent";

// Linux has no code signature to check: the signed manifest's SHA-256 of the package is the
// trust anchor and the archive is unpacked defensively (unzipSafely). The relaunch needs the
// program inside the new bundle; without it the swap would leave the user with nothing to start.
base::Status verifyLinuxBundle(const base::Ctx&, const std::string& bundle) {
  const std::string exe = bundle + "/" + kBundleExecutable;
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return base::fail(fmt::format("в обновлении нет исполняемого файла {}", kBundleExecutable));
  }
  return {};
}

// The install script outlives us, in a session of its own with nothing of ours.
base::Status startDetached(const std::vector<std::string>& argv) { return base::startDetached(argv); }

}  // namespace

ToolResult runTool(const base::Ctx& ctx, const std::vector<std::string>& argv) {
  ToolResult r;
  base::Process p;
  if (auto st = p.start(argv, {.mergeOutput = true}, ctx); !st) {
    r.failure = st.error().text();
    return r;
  }
  std::string output;
  auto sink = [&](std::string_view s) { output.append(s); };
  auto status = p.run(sink, sink);
  r.output = std::string(base::trimSpace(output));
  if (!status) {
    r.failure = status.error().text();
  } else if (status->signal != 0) {
    r.failure = fmt::format("signal: {}", ::strsignal(status->signal));
  } else if (status->code != 0) {
    r.failure = fmt::format("exit status {}", status->code);
  } else {
    r.ok = true;
  }
  if (auto e = ctx->err(); e && !r.ok) r.failure = e->text();
  return r;
}

std::string absoluteFrom(std::string path, const std::string& cwd) {
  if (path.starts_with('/')) return path;
  if (path.starts_with("./")) path.erase(0, 2);
  return cwd + "/" + path;
}

base::Result<std::string> executablePath() {
  // A path of up to 4096 bytes and its terminator.
  char buf[4097];
  if (!mm_executable_path(buf, sizeof buf)) return base::fail(std::string(buf));
  std::string path(buf);
  if (path.starts_with('/')) return path;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::fail(base::errnoError("getcwd"));
  return absoluteFrom(std::move(path), cwd);
}

PlatformOps linuxOps() {
  PlatformOps ops;
  ops.executablePath = executablePath;
  ops.unpack = [](const base::Ctx& ctx, const std::string& zip, const std::string& dir) {
    return unzipSafely(ctx, zip, dir);
  };
  ops.verifyBundle = verifyLinuxBundle;
  ops.startDetached = startDetached;
  ops.launchLine = fmt::format("\"$APP/{}\" </dev/null >/dev/null 2>&1 &", kBundleExecutable);
  return ops;
}

// The team in double quotes, so the requirement language reads it as one string whatever it
// holds (configuration admits only ten letters or digits).
std::string teamRequirement(const std::string& team) {
  return "-R=anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
}

PlatformOps macosOps(const ToolRunner& run, const std::string& team) {
  PlatformOps ops;
  ops.executablePath = executablePath;
  ops.unpack = [run](const base::Ctx& ctx, const std::string& zip, const std::string& dir) -> base::Status {
    auto r = run(ctx, {"/usr/bin/ditto", "-xk", zip, dir});
    if (!r.ok) return base::fail(fmt::format("{} ({})", r.failure, r.output));
    return {};
  };
  ops.verifyBundle = [run, team](const base::Ctx& ctx, const std::string& bundle) -> base::Status {
    auto r = run(ctx, {"/usr/bin/codesign", "--verify", "--deep", "--strict", bundle});
    if (!r.ok)
      return base::fail(
          fmt::format("подпись обновления не прошла проверку codesign: {} ({})", r.failure, r.output));
    r = run(ctx, {"/usr/bin/codesign", "--verify", teamRequirement(team), bundle});
    if (!r.ok) {
      return base::fail(
          fmt::format("подпись обновления не принадлежит команде {}: {} ({})", team, r.failure, r.output));
    }
    r = run(ctx, {"/usr/sbin/spctl", "--assess", "--type", "execute", bundle});
    if (!r.ok)
      return base::fail(
          fmt::format("обновление не прошло проверку Gatekeeper (spctl): {} ({})", r.failure, r.output));
    return {};
  };
  ops.startDetached = startDetached;
  // APP is an absolute path, so it cannot be read as an option.
  ops.launchLine = "/usr/bin/open -n \"$APP\"";
  return ops;
}

PlatformOps nativeOps() {
#if defined(__APPLE__)
  return macosOps();
#else
  return linuxOps();
#endif
}

}  // namespace updater
