#include "internal/base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/mman.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

extern char** environ;

namespace base {
namespace {

constexpr size_t kReadChunk = 65536;

// Moves a descriptor above 0-2 (keeping close-on-exec): if this process runs with a standard
// descriptor closed, a descriptor of ours could otherwise land on 0-2 and be clobbered by the
// child's own redirections.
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

Result<Pipe> makeOutputPipe() {
  auto ends = base::makePipe();
  if (!ends) return fail(ends.error());
  Pipe pipe{std::move(ends->read), std::move(ends->write)};
  if (auto st = raiseFd(pipe.read); !st) return fail(st.error());
  if (auto st = raiseFd(pipe.write); !st) return fail(st.error());
  return pipe;
}

// The child's standard input when it is given data: a socket rather than a pipe, so a child
// that exits without reading makes our send fail with EPIPE instead of raising SIGPIPE in the
// whole process.
Result<Pipe> makeInputChannel() {
  int sv[2];
#ifdef __linux__
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return fail(errnoError("socketpair"));
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return fail(errnoError("socketpair"));
  ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(sv[1], F_SETFD, FD_CLOEXEC);
#endif
  Pipe ch{UniqueFd(sv[0]), UniqueFd(sv[1])};  // write: ours, read: the child's
  if (auto st = raiseFd(ch.read); !st) return fail(st.error());
  if (auto st = raiseFd(ch.write); !st) return fail(st.error());
#ifdef SO_NOSIGPIPE
  int one = 1;
  ::setsockopt(ch.write.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  ::fcntl(ch.write.get(), F_SETFL, O_NONBLOCK);
  return ch;
}

#ifdef __linux__
Result<UniqueFd> makeMemoryFile(const char* name) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) return fail(errnoError("memfd_create"));
  if (auto st = raiseFd(fd); !st) return fail(st.error());
  return fd;
}
#endif

Error codeError(const char* what, int code) {
  errno = code;
  return errnoError(what);
}

// argv as exec takes it, pointing into `argv`.
Result<std::vector<char*>> execArgs(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("пустая команда");
  std::vector<char*> args;
  for (const auto& a : argv) {
    // exec would silently cut the argument at the first NUL.
    if (a.find('\0') != std::string::npos) return fail("аргумент содержит нулевой байт");
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  return args;
}

// The environment block for the child; `strings` holds what the pointers point into.
Result<std::vector<char*>> environmentBlock(const Environment& env, std::vector<std::string>& strings) {
  std::vector<char*> block;
  if (env.mode == Environment::Mode::inherit) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) block.push_back(*e);
    block.push_back(nullptr);
    return block;
  }
  if (env.mode == Environment::Mode::inheritWith) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) strings.emplace_back(*e);
  }
  for (const auto& v : env.vars) {
    if (v.name.empty() || v.name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
        (v.value && v.value->find('\0') != std::string::npos)) {
      return fail("недопустимая переменная окружения");
    }
    const std::string prefix = v.name + "=";
    std::erase_if(strings, [&](const std::string& s) { return s.starts_with(prefix); });
    if (v.value) strings.push_back(prefix + *v.value);
  }
  for (auto& s : strings) block.push_back(s.data());
  block.push_back(nullptr);
  return block;
}

// posix_spawn's two attribute objects, and the first failure of the steps that fill them.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void open(int fd, const char* path, int flags) { step(posix_spawn_file_actions_addopen(&fa_, fd, path, flags, 0)); }
  void dup(int from, int to) { step(posix_spawn_file_actions_adddup2(&fa_, from, to)); }

  // Signal mask and dispositions reset (an ignored SIGPIPE or a blocked signal of ours must
  // not change how the program behaves), only descriptors 0-2 passed on, and either a process
  // group of its own or a session of its own.
  void finish(bool newSession) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    // Everything we open is close-on-exec; this also covers descriptors a library leaked.
#if defined(__linux__) && defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
    step(posix_spawn_file_actions_addclosefrom_np(&fa_, 3));
#elif defined(__APPLE__)
    // Every descriptor the file actions do not name is closed in the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    step(posix_spawnattr_setflags(&attr_, flags));
    if (!newSession) step(posix_spawnattr_setpgroup(&attr_, 0));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    step(posix_spawnattr_setsigmask(&attr_, &none));
    step(posix_spawnattr_setsigdefault(&attr_, &all));
  }

  int failure() const { return rc_; }
  int spawn(pid_t* pid, char* const* argv, char* const* envp) {
    return ::posix_spawn(pid, argv[0], &fa_, &attr_, argv, envp);
  }

 private:
  void step(int r) {
    if (rc_ == 0) rc_ = r;
  }
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  int rc_ = 0;
};

// Reads what `fd` holds now (a pipe: what is buffered; a memory file: everything up to its
// size now), never waiting for more: a process left behind may still be writing.
void readWhatIsThere(int fd, bool memoryFile, const Process::Sink& sink) {
  char buf[kReadChunk];
  off_t at = 0, end = 0;
  if (memoryFile) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    end = st.st_size;
  } else {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) return;
    end = n;
  }
  while (at < end) {
    const size_t want = static_cast<size_t>(std::min<off_t>(end - at, sizeof buf));
    // The memory file from its start: the child's writes moved the shared offset.
    const ssize_t r = memoryFile ? ::pread(fd, buf, want, at) : ::read(fd, buf, want);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    sink(std::string_view(buf, static_cast<size_t>(r)));
    at += r;
  }
}

}  // namespace

Process::~Process() {
  onEnd_.reset();
  if (pid_ <= 0) return;
  killGroup();
  reap();
}

Status Process::start(const std::vector<std::string>& argv, const StartOptions& options, const Ctx& ctx) {
  if (pid_ > 0 || wake_) return fail("процесс уже запущен");
  auto args = execArgs(argv);
  if (!args) return fail(args.error());
  std::vector<std::string> envStrings;
  auto envp = environmentBlock(options.env, envStrings);
  if (!envp) return fail(envp.error());

  SpawnSetup spawn;
  std::optional<Pipe> input;
  if (options.input) {
    auto ch = makeInputChannel();
    if (!ch) return fail(ch.error());
    input = std::move(*ch);
    spawn.dup(input->read.get(), 0);
  } else {
    spawn.open(0, "/dev/null", O_RDONLY);
  }

  // Ours to read, and the child's to write.
  UniqueFd outRead, errRead, outWrite, errWrite;
#ifdef __linux__
  const bool memoryOutput = options.wait == WaitFor::exit;
#else
  const bool memoryOutput = false;
#endif
  if (memoryOutput) {
#ifdef __linux__
    auto out = makeMemoryFile("process-output");
    if (!out) return fail(out.error());
    outRead = std::move(*out);
    spawn.dup(outRead.get(), 1);
    if (!options.mergeOutput) {
      auto err = makeMemoryFile("process-errors");
      if (!err) return fail(err.error());
      errRead = std::move(*err);
      spawn.dup(errRead.get(), 2);
    }
#endif
  } else {
    auto out = makeOutputPipe();
    if (!out) return fail(out.error());
    outRead = std::move(out->read);
    outWrite = std::move(out->write);
    spawn.dup(outWrite.get(), 1);
    if (!options.mergeOutput) {
      auto err = makeOutputPipe();
      if (!err) return fail(err.error());
      errRead = std::move(err->read);
      errWrite = std::move(err->write);
      spawn.dup(errWrite.get(), 2);
    }
    if (options.wait == WaitFor::exit) {
      // Read only as far as there is something: whoever else holds the pipes may never close them.
      ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
      if (errRead) ::fcntl(errRead.get(), F_SETFL, O_NONBLOCK);
    }
  }
  if (options.mergeOutput) spawn.dup(1, 2);
  spawn.finish(/*newSession=*/false);
  if (spawn.failure() != 0) return fail(codeError("posix_spawn", spawn.failure()));

  auto wake = WakeFd::create();
  if (!wake) return fail(wake.error());
  wake_ = std::move(*wake);
  onEnd_ = ctx->onDone([this] {
    killGroup();
    wake_.wake();
  });

  // Under mu_, a cancel either came first (we see it and start nothing) or its killGroup()
  // waits for the spawn and then kills. posix_spawn returns once the child has exec'd (or
  // failed to), so the group exists by then.
  MutexLock g(mu_);
  if (auto e = ctx->err()) return fail(*e);
  pid_t pid = -1;
  if (int rc = spawn.spawn(&pid, args->data(), envp->data()); rc != 0) {
    return fail(codeError(("запуск " + argv[0]).c_str(), rc));
  }
  pid_ = pid;
  wait_ = options.wait;
  memoryOutput_ = memoryOutput;
  out_ = std::move(outRead);
  err_ = std::move(errRead);
  if (input) {
    in_ = std::move(input->write);
    input_ = *options.input;
    if (input_.empty()) in_.reset();  // the end of input at once
  }
#if defined(__linux__) && defined(SYS_pidfd_open)
  // Without it (an old kernel) the exit is looked for every few milliseconds.
  if (wait_ == WaitFor::exit) exitFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  return {};
}

void Process::killGroup() {
  MutexLock g(mu_);
  // The child is reaped only at the very end, so until then its id (and the group id) cannot
  // be reused and the kill cannot hit a stranger.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

void Process::reap() {
  MutexLock g(mu_);
  if (reaped_) return;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

// Whether the child has exited; WNOWAIT leaves it a zombie, so killGroup stays safe.
bool Process::exited() {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // nothing to wait for any more: run() reports why
  }
  return info.si_pid == pid_;
}

Result<ExitStatus> Process::run(const Sink& out, const Sink& err, Duration grace) {
  if (pid_ <= 0 || ran_) return fail("процесс не запущен");
  ran_ = true;
  Status pumped = pump(out, err, grace);
  in_.reset();
  if (pumped && wait_ == WaitFor::exit) collectLeftOutput(out, err);
  out_.reset();
  err_.reset();
  exitFd_.reset();
  if (!pumped) return fail(pumped.error());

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

// Sends what the socket takes now; false once the input is over (all sent, or the child will
// not read the rest).
bool Process::feedInput() {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;
#endif
  const std::string_view rest = std::string_view(input_).substr(sent_);
  const ssize_t n = ::send(in_.get(), rest.data(), rest.size(), kFlags);
  if (n >= 0) {
    sent_ += static_cast<size_t>(n);
    return sent_ < input_.size();
  }
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;  // EPIPE and the like: over
}

Status Process::pump(const Sink& out, const Sink& err, Duration grace) {
  const bool untilExit = wait_ == WaitFor::exit;
  // 0, 1: output pipes; 2: input; 3: the context's end; 4: the exit.
  pollfd fds[5] = {{memoryOutput_ ? -1 : out_.get(), POLLIN, 0},
                   {memoryOutput_ ? -1 : err_.get(), POLLIN, 0},
                   {in_.get(), POLLOUT, 0},
                   {wake_.fd(), POLLIN, 0},
                   {exitFd_.get(), POLLIN, 0}};
  const Sink* sinks[2] = {&out, &err};
  char buf[kReadChunk];
  std::optional<TimePoint> deadline;
  auto more = [&] {
    if (untilExit) return true;  // the exit is looked for below
    return fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0;
  };
  while (more()) {
    if (untilExit && !exitFd_ && exited()) break;
    long long timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      if (left <= 0) break;  // the group is dead; whoever still holds the pipes is not ours to wait for
      timeout = std::min<long long>(left, 1 << 30);
    }
    if (untilExit && !exitFd_) timeout = timeout < 0 ? 5 : std::min<long long>(timeout, 5);
    int n = ::poll(fds, 5, static_cast<int>(timeout));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("poll"));
    }
    if (fds[3].revents) {
      fds[3].fd = -1;
      deadline = SteadyClock::now() + grace;
    }
    if (fds[2].fd >= 0 && fds[2].revents && !feedInput()) {
      in_.reset();
      fds[2].fd = -1;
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
    if (fds[4].fd >= 0 && fds[4].revents) break;  // exited
  }
  return {};
}

// After the exit: what the child wrote and we have not read yet.
void Process::collectLeftOutput(const Sink& out, const Sink& err) {
  if (out_) readWhatIsThere(out_.get(), memoryOutput_, out);
  if (err_) readWhatIsThere(err_.get(), memoryOutput_, err);
}

Status startDetached(const std::vector<std::string>& argv, const Environment& env) {
  auto args = execArgs(argv);
  if (!args) return fail(args.error());
  std::vector<std::string> envStrings;
  auto envp = environmentBlock(env, envStrings);
  if (!envp) return fail(envp.error());
  SpawnSetup spawn;
  for (int fd = 0; fd < 3; ++fd) spawn.open(fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  // A new session: no controlling terminal, no group of ours, and it outlives us.
  spawn.finish(/*newSession=*/true);
  if (spawn.failure() != 0) return fail(codeError("posix_spawn", spawn.failure()));
  pid_t pid = -1;
  if (int rc = spawn.spawn(&pid, args->data(), envp->data()); rc != 0) return fail(codeError(argv[0].c_str(), rc));
  return {};
}

}  // namespace base
