#include "internal/input/clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/process.h"
#include "internal/base/text.h"

extern char** environ;

namespace agent {
namespace {

// What a tool says on its error output, kept for the error text.
constexpr size_t kToolMessageLimit = 64 * 1024;
// After the deadline killed a reader, how long its output may still take to close.
constexpr base::Duration kReadKillGrace = std::chrono::milliseconds(200);

std::string deadlineText(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("превышено время ожидания ({} с)", ms / 1000)
                        : fmt::format("превышено время ожидания ({} мс)", ms);
}

std::string exitText(const base::ExitStatus& st) {
  return st.signal != 0 ? fmt::format("завершён сигналом {}", st.signal) : fmt::format("код завершения {}", st.code);
}

base::Error toolError(const std::string& name, const std::string& what, std::string_view message) {
  const std::string m = base::sanitizeLine(base::trimSpace(message));
  return m.empty() ? base::Error(name + ": " + what) : base::Error(fmt::format("{}: {} ({})", name, what, m));
}

// A writer child: `input` on its standard input, standard output and error together into
// `out`, in a process group of its own. Unlike Process (whose standard input is /dev/null), it
// returns when the child exits rather than when its output closes: a clipboard owner the tool
// forks keeps the output for as long as it serves the clipboard, and must survive us (so its
// group is not killed then).
class FeedingRun {
 public:
  base::Result<base::ExitStatus> run(const std::vector<std::string>& argv, std::string_view input,
                                     base::Duration limit, LimitedClipBuf& out) {
    if (argv.empty()) return base::fail("пустая команда");
    std::vector<char*> args;
    for (const auto& a : argv) {
      if (a.find('\0') != std::string::npos) return base::fail("аргумент содержит нулевой байт");
      args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    // A socket rather than a pipe for the input: a child that exits early makes our write fail
    // with EPIPE, without a SIGPIPE for the whole process.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return base::fail(base::errnoError("socketpair"));
    base::UniqueFd in(sv[0]), childIn(sv[1]);
    base::UniqueFd output, childOut;
#ifdef __linux__
    // A memory file rather than a pipe: a process the tool leaves behind (xclip's selection
    // owner) keeps the tool's output, and must neither hold a pipe of ours open nor die of
    // SIGPIPE writing to it once we are gone.
    output.reset(::memfd_create("clipboard-tool-output", MFD_CLOEXEC));
    if (!output) return base::fail(base::errnoError("memfd_create"));
    childOut.reset(::fcntl(output.get(), F_DUPFD_CLOEXEC, 3));
    if (!childOut) return base::fail(base::errnoError("fcntl"));
    const bool memoryOutput = true;
#else
    int p[2];
    if (::pipe(p) < 0) return base::fail(base::errnoError("pipe"));
    output.reset(p[0]);
    childOut.reset(p[1]);
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
    ::fcntl(output.get(), F_SETFL, O_NONBLOCK);
    const bool memoryOutput = false;
#endif
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(in.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    ::fcntl(in.get(), F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t sa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&sa);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = 0;
    auto step = [&rc](int r) {
      if (rc == 0) rc = r;
    };
    step(posix_spawn_file_actions_adddup2(&fa, childIn.get(), 0));
    step(posix_spawn_file_actions_adddup2(&fa, childOut.get(), 1));
    step(posix_spawn_file_actions_adddup2(&fa, childOut.get(), 2));
    step(posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    step(posix_spawnattr_setpgroup(&sa, 0));
    step(posix_spawnattr_setsigmask(&sa, &none));
    step(posix_spawnattr_setsigdefault(&sa, &all));
    pid_t pid = -1;
    if (rc == 0) rc = ::posix_spawn(&pid, args[0], &fa, &sa, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&sa);
    if (rc != 0) {
      errno = rc;
      return base::fail(base::errnoError(("запуск " + argv[0]).c_str()));
    }
    childIn.reset();
    childOut.reset();

    const base::TimePoint deadline = base::SteadyClock::now() + limit;
    base::UniqueFd exitFd;
#ifdef SYS_pidfd_open
    exitFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
    size_t sent = 0;
    std::optional<base::ExitStatus> status;
    while (!status) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::SteadyClock::now()).count();
      if (left <= 0) break;
      pollfd fds[3] = {{in.get(), POLLOUT, 0}, {memoryOutput ? -1 : output.get(), POLLIN, 0}, {exitFd.get(), POLLIN, 0}};
      // Without a process descriptor the exit is polled for every few milliseconds.
      const int timeout = static_cast<int>(exitFd ? left : std::min<long long>(left, 5));
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
      if (in && fds[0].revents) {
        sent += feed(in, input.substr(sent));
        if (sent == input.size()) in.reset();  // end of input
      }
      if (!memoryOutput && output && fds[1].revents && !drain(output, out)) output.reset();
      status = reap(pid, exitFd ? (fds[2].revents ? 0 : -1) : WNOHANG);
    }
    if (!status) {
      // Past the deadline: the whole group goes (the child is not reaped yet, so its id
      // cannot belong to anyone else).
      ::kill(-pid, SIGKILL);
      reap(pid, 0);
      return base::fail(deadlineText(limit));
    }
    // The child wrote its messages before it exited; a process it left behind may hold the
    // output open, so take what is there and do not wait for the end.
    if (memoryOutput) {
      readAll(output, out);
    } else if (output) {
      drain(output, out);
    }
    return *status;
  }

 private:
  // Sends what the socket takes now; a closed reader counts as everything sent.
  static size_t feed(base::UniqueFd& fd, std::string_view rest) {
#ifdef MSG_NOSIGNAL
    constexpr int kFlags = MSG_NOSIGNAL;
#else
    constexpr int kFlags = 0;
#endif
    const ssize_t n = ::send(fd.get(), rest.data(), rest.size(), kFlags);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return rest.size();  // EPIPE and the like: the child will not read the rest
  }

  // Reads what is available; false at the end of the output or on an error.
  static bool drain(base::UniqueFd& fd, LimitedClipBuf& out) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        out.Write(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  // The whole memory file from its start (the child's writes moved the shared offset).
  static void readAll(base::UniqueFd& fd, LimitedClipBuf& out) {
    char buf[16384];
    for (off_t at = 0; out.buf.size() < out.max;) {
      const ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      out.Write(std::string_view(buf, static_cast<size_t>(n)));
      at += n;
    }
  }

  // flags: WNOHANG to look, 0 to wait, -1 to not look at all.
  static std::optional<base::ExitStatus> reap(pid_t pid, int flags) {
    if (flags < 0) return std::nullopt;
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, flags)) < 0 && errno == EINTR) {
    }
    if (r != pid) return std::nullopt;
    if (WIFEXITED(st)) return base::ExitStatus{.code = WEXITSTATUS(st)};
    return base::ExitStatus{.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0};
  }
};

}  // namespace

size_t LimitedClipBuf::Write(std::string_view p) {
  if (buf.size() < max) buf.append(p.substr(0, max - buf.size()));
  return p.size();
}

std::string_view cutClipboardText(std::string_view s) { return base::cutUTF8(s, kClipboardTextCap); }

base::Result<std::string> getClipboardText(const ClipboardTools& tools) {
  LimitedClipBuf out{.buf = {}, .max = kClipboardReadLimit};
  LimitedClipBuf err{.buf = {}, .max = kToolMessageLimit};
  // Not a structured binding: lambdas cannot capture those before C++20 in clang 14.
  auto timeout = base::Context::withTimeout(base::Context::background(), tools.deadline);
  const base::Ctx& ctx = timeout.first;
  const base::CancelFunc& cancel = timeout.second;
  base::Process p;
  base::Result<base::ExitStatus> res = [&]() -> base::Result<base::ExitStatus> {
    if (auto st = p.start(tools.readArgv, ctx); !st) return base::fail(st.error());
    return p.run([&](std::string_view b) { out.Write(b); }, [&](std::string_view b) { err.Write(b); },
                 kReadKillGrace);
  }();
  const bool timedOut = ctx->done();
  cancel();
  if (timedOut) return base::fail(toolError(tools.readName, deadlineText(tools.deadline), err.buf));
  if (!res) return base::fail(toolError(tools.readName, res.error().text(), err.buf));
  if (res->code != 0 || res->signal != 0) {
    if (!tools.noTextMarker.empty() && res->signal == 0 && err.buf.find(tools.noTextMarker) != std::string::npos) {
      return std::string();
    }
    return base::fail(toolError(tools.readName, exitText(*res), err.buf));
  }
  return std::string(cutClipboardText(out.buf));
}

base::Status setClipboardText(const ClipboardTools& tools, std::string_view text) {
  const base::TimePoint deadline = base::SteadyClock::now() + tools.deadline;
  const std::optional<uint64_t> before = tools.owner ? tools.owner() : std::nullopt;
  LimitedClipBuf out{.buf = {}, .max = kToolMessageLimit};
  auto res = FeedingRun().run(tools.writeArgv, cutClipboardText(text), tools.deadline, out);
  if (!res) return base::fail(toolError(tools.writeName, res.error().text(), out.buf));
  if (res->code != 0 || res->signal != 0) return base::fail(toolError(tools.writeName, exitText(*res), out.buf));
  if (!before) return {};
  for (;;) {
    const auto now = tools.owner();
    if (!now || *now != *before) return {};
    if (base::SteadyClock::now() >= deadline) {
      return base::fail(tools.writeName + ": новый текст так и не появился в буфере обмена");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

base::Result<std::string> getClipboardTextNative() { return getClipboardText(systemClipboardTools()); }
base::Status setClipboardTextNative(const std::string& text) { return setClipboardText(systemClipboardTools(), text); }

}  // namespace agent
