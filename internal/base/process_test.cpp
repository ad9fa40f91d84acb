#include "internal/base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <thread>

namespace base {
namespace {

using ::testing::HasSubstr;

struct Output {
  std::string out, err;
};

// Starts argv and runs it to the end under ctx.
Result<ExitStatus> runArgv(const std::vector<std::string>& argv, Output& o,
                           const Ctx& ctx = Context::background(), pid_t* pid = nullptr) {
  Process p;
  if (auto st = p.start(argv, ctx); !st) return fail(st.error());
  if (pid) *pid = p.pid();
  return p.run([&](std::string_view b) { o.out += b; }, [&](std::string_view b) { o.err += b; });
}

Result<ExitStatus> runShell(const std::string& script, Output& o, const Ctx& ctx = Context::background(),
                            pid_t* pid = nullptr) {
  return runArgv({"/bin/sh", "-c", script}, o, ctx, pid);
}

TEST(Process, ExitStatusAndBothStreams) {
  struct Case {
    const char* name;
    const char* script;
    ExitStatus want;
    const char* out;
    const char* err;
  };
  const Case kCases[] = {
      {"success", "echo out; echo err >&2", {}, "out\n", "err\n"},
      {"exit status", "exit 7", {.code = 7}, "", ""},
      {"exit 255", "exit 255", {.code = 255}, "", ""},
      {"signal", "echo before; kill -TERM $$", {.signal = SIGTERM}, "before\n", ""},
      // stdin is /dev/null: cat sees the end at once instead of waiting on our stdin
      {"empty stdin", "cat; echo done", {}, "done\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Output o;
    auto r = runShell(c.script, o);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Process, BothPipesDrainedTogether) {
  // A child that fills stderr before writing stdout would deadlock a reader that waits on
  // stdout alone.
  Output o;
  auto r = runShell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; echo", o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(o.err.size(), 3000000u);
  EXPECT_EQ(o.out.size(), 2000001u);
}

TEST(Process, StartFailures) {
  Process p;
  auto st = p.start({"/nonexistent/tool", "x"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("запуск /nonexistent/tool"));
  EXPECT_FALSE(p.start({}));
  EXPECT_FALSE(p.start({"/bin/sh", "-c", std::string("echo a\0b", 8)}));
  EXPECT_FALSE(p.run([](auto) {}, [](auto) {}));
}

TEST(Process, ChildGetsCleanEnvironment) {
  // A descriptor leaked without close-on-exec (as a careless library might) must not reach the
  // child either, nor must an ignored SIGPIPE.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);

  // Simple commands only: a pipeline would show the shell's own pipe for a moment.
  Output shell;
  pid_t pid = -1;
  auto r = runShell("ls /proc/$$/fd; cut -d' ' -f5 /proc/$$/stat", shell, Context::background(), &pid);
  // The signal state as the exec'd program finds it, before it could change anything itself.
  Output signals;
  auto rs = runArgv({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, signals);
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(leaked[0]);
  ::close(leaked[1]);

  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(shell.out, "0\n1\n2\n" + std::to_string(pid) + "\n");  // and a process group of its own
  EXPECT_EQ(shell.err, "");
  ASSERT_TRUE(rs) << rs.error().text();
  std::istringstream lines(signals.out);
  std::string blocked, ignored;
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  // Signals 1-31; glibc's posix_spawn leaves its two internal signals (32, 33) ignored, which
  // the C library of the exec'd program resets anyway.
  ASSERT_THAT(ignored, ::testing::StartsWith("SigIgn:\t"));
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
}

TEST(Process, ContextEndKillsChildThatClosedItsOutput) {
  // Both pipes are closed at once, so only the wait for the exit is left to cancel.
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(100));
  Output o;
  auto r = runShell("exec >&- 2>&-; sleep 30", o, ctx);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST(Process, EndedContextStartsNothing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  Process p;
  auto st = p.start({"/bin/sh", "-c", "echo ran"}, ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kCanceled);
  EXPECT_EQ(p.pid(), -1);
}

TEST(Process, CancelDuringOutputKillsGroupAndDrains) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Process p;
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "echo first; sleep 30 & sleep 30"}, ctx));
  std::string out;
  auto r = p.run(
      [&](std::string_view b) {
        out += b;
        cancel();  // from the reading thread itself, after the first output
      },
      [](auto) {});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(out, "first\n");
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid = -1;
  {
    Process p;
    ASSERT_TRUE(p.start({"/bin/sleep", "30"}));
    pid = p.pid();
  }
  // Reaped: no longer our child, and gone.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Process, KillGroupFromAnotherThread) {
  // The whole group dies, background members included, and run() returns.
  Process p;
  ASSERT_TRUE(p.start({"/bin/sh", "-c", "sleep 30 & sleep 30 & wait"}));
  std::thread killer([&] { p.killGroup(); });
  std::string out;
  auto r = p.run([&](auto b) { out += b; }, [&](auto b) { out += b; });
  killer.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->signal, SIGKILL);
}

}  // namespace
}  // namespace base
