// Installation steps on macOS: ditto unpacks, codesign and spctl vouch for the new bundle
// (deep signature, the signing team, Gatekeeper), open relaunches. Every tool is run by its
// absolute path, so nothing on the search path can stand in for it.
#include <fcntl.h>
#include <fmt/format.h>
#include <mach-o/dyld.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "build_settings.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/updater/internal.h"

extern char** environ;

namespace updater {
namespace {

base::Result<std::string> executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return base::fail("_NSGetExecutablePath");
  buf.resize(std::strlen(buf.c_str()));
  if (buf.starts_with('/')) return buf;
  if (buf.starts_with("./")) buf.erase(0, 2);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return base::fail(base::errnoError("getcwd"));
  return std::string(cwd) + "/" + buf;
}

struct ToolResult {
  bool ok = false;
  std::string failure;  // "exit status 1", "signal: killed" or why it could not start
  std::string output;   // standard output and error together, trimmed
};

ToolResult runTool(const base::Ctx& ctx, const std::vector<std::string>& argv) {
  ToolResult r;
  base::Process p;
  if (auto st = p.start(argv, ctx); !st) {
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

base::Status unpack(const base::Ctx& ctx, const std::string& zip, const std::string& dir) {
  auto r = runTool(ctx, {"/usr/bin/ditto", "-xk", zip, dir});
  if (!r.ok) return base::fail(fmt::format("{} ({})", r.failure, r.output));
  return {};
}

base::Status verifyBundle(const base::Ctx& ctx, const std::string& bundle) {
  auto r = runTool(ctx, {"/usr/bin/codesign", "--verify", "--deep", "--strict", bundle});
  if (!r.ok)
    return base::fail(
        fmt::format("подпись обновления не прошла проверку codesign: {} ({})", r.failure, r.output));
  const std::string team = build::kSigningTeamID;
  r = runTool(ctx, {"/usr/bin/codesign", "--verify",
                    "-R=anchor apple generic and certificate leaf[subject.OU] = " + team, bundle});
  if (!r.ok) {
    return base::fail(
        fmt::format("подпись обновления не принадлежит команде {}: {} ({})", team, r.failure, r.output));
  }
  r = runTool(ctx, {"/usr/sbin/spctl", "--assess", "--type", "execute", bundle});
  if (!r.ok)
    return base::fail(
        fmt::format("обновление не прошло проверку Gatekeeper (spctl): {} ({})", r.failure, r.output));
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
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A new session that outlives us; only the three standard descriptors are passed on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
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
  ops.unpack = unpack;
  ops.verifyBundle = verifyBundle;
  ops.startDetached = startDetached;
  // APP is an absolute path, so it cannot be read as an option.
  ops.launchLine = "/usr/bin/open -n \"$APP\"";
  return ops;
}

}  // namespace updater
