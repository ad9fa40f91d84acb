#include "internal/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

extern char** environ;

namespace base {
namespace {

// Moves a descriptor above 0-2 (keeping close-on-exec): if this process runs with a standard
// descriptor closed, a pipe end could otherwise land on 0-2 and be clobbered by the child's
// own redirections.
Status raiseFd(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(errnoError("fcntl"));
  fd.reset(moved);
  return {};
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return fail(errnoError("pipe"));
  Pipe pipe{UniqueFd(p[0]), UniqueFd(p[1])};
  if (auto st = raiseFd(pipe.read); !st) return fail(st.error());
  if (auto st = raiseFd(pipe.write); !st) return fail(st.error());
  return pipe;
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

Error codeError(const char* what, int code) {
  errno = code;
  return errnoError(what);
}

}  // namespace

Process::~Process() {
  onEnd_.reset();
  if (pid_ <= 0) return;
  killGroup();
  reap();
}

Status Process::start(const std::vector<std::string>& argv, const Ctx& ctx) {
  if (pid_ > 0 || wake_) return fail("процесс уже запущен");
  if (argv.empty()) return fail("пустая команда");
  std::vector<char*> args;
  for (const auto& a : argv) {
    // exec would silently cut the argument at the first NUL.
    if (a.find('\0') != std::string::npos) return fail("аргумент содержит нулевой байт");
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  auto out = makePipe();
  if (!out) return fail(out.error());
  auto err = makePipe();
  if (!err) return fail(err.error());

  FileActions fa;
  SpawnAttr sa;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  step(posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0));
  step(posix_spawn_file_actions_adddup2(&fa.fa, out->write.get(), 1));
  step(posix_spawn_file_actions_adddup2(&fa.fa, err->write.get(), 2));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // Everything we open is close-on-exec; this also covers descriptors a library leaked.
  step(posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3));
#endif
  step(posix_spawnattr_setflags(&sa.attr,
                                POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  step(posix_spawnattr_setpgroup(&sa.attr, 0));
  // An ignored SIGPIPE or a blocked signal of ours must not change how the command behaves.
  step(posix_spawnattr_setsigmask(&sa.attr, &none));
  step(posix_spawnattr_setsigdefault(&sa.attr, &all));
  if (rc != 0) return fail(codeError("posix_spawn", rc));

  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return fail(errnoError("eventfd"));
  onEnd_ = ctx->onDone([this] {
    killGroup();
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  });

  // Under mu_, a cancel either came first (we see it and start nothing) or its killGroup()
  // waits for the spawn and then kills. posix_spawn returns once the child has exec'd (or
  // failed to), so the group exists by then.
  std::lock_guard g(mu_);
  if (auto e = ctx->err()) return fail(*e);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, args[0], &fa.fa, &sa.attr, args.data(), environ);
  if (rc != 0) return fail(codeError(("запуск " + argv[0]).c_str(), rc));
  pid_ = pid;
  out_ = std::move(out->read);
  err_ = std::move(err->read);
  return {};
}

void Process::killGroup() {
  std::lock_guard g(mu_);
  // The child is reaped only at the very end, so until then its id (and the group id) cannot
  // be reused and the kill cannot hit a stranger.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

void Process::reap() {
  std::lock_guard g(mu_);
  if (reaped_) return;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

Result<ExitStatus> Process::run(const Sink& out, const Sink& err, Duration grace) {
  if (pid_ <= 0 || !out_ || !err_) return fail("процесс не запущен");
  Status drained = drain(out, err, grace);
  out_.reset();
  err_.reset();
  if (!drained) return fail(drained.error());

  // With both pipes closed the child may still run (it can close its output); a context end
  // kills it, which ends this wait. WNOWAIT leaves it a zombie so killGroup stays safe.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return fail(errnoError("ожидание процесса"));
  }
  reap();
  if (info.si_code == CLD_EXITED) return ExitStatus{.code = info.si_status};
  return ExitStatus{.signal = info.si_status};
}

Status Process::drain(const Sink& out, const Sink& err, Duration grace) {
  pollfd fds[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  const Sink* sinks[2] = {&out, &err};
  char buf[65536];
  std::optional<TimePoint> deadline;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      if (left <= 0) break;  // the group is dead; whoever still holds the pipes is not ours to wait for
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("poll"));
    }
    if (fds[2].revents) {
      fds[2].fd = -1;
      deadline = SteadyClock::now() + grace;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (*sinks[i])(std::string_view(buf, static_cast<size_t>(r)));
      } else if (r == 0) {
        fds[i].fd = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail(errnoError("чтение вывода"));
      }
    }
  }
  return {};
}

}  // namespace base
