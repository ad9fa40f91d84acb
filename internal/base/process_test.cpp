#include "internal/base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/base/test_support.h"

namespace base {
namespace {

using ::testing::HasSubstr;

struct Output {
  std::string out, err;
};

// Starts argv and runs it to the end under ctx.
Result<ExitStatus> runArgv(const std::vector<std::string>& argv, Output& o,
                           const Ctx& ctx = Context::background(), pid_t* pid = nullptr,
                           const StartOptions& options = {}) {
  Process p;
  if (auto st = p.start(argv, options, ctx); !st) return fail(st.error());
  if (pid) *pid = p.pid();
  return p.run([&](std::string_view b) { o.out += b; }, [&](std::string_view b) { o.err += b; });
}

Result<ExitStatus> runShell(const std::string& script, Output& o, const Ctx& ctx = Context::background(),
                            pid_t* pid = nullptr, const StartOptions& options = {}) {
  return runArgv({"/bin/sh", "-c", script}, o, ctx, pid, options);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "process_test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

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
  SKIP_UNLESS_LINUX("/proc");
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

// The descriptor part of the above where there is no /proc: the shell looks at its own
// descriptors through /dev/fd (the closing is closefrom on Linux, POSIX_SPAWN_CLOEXEC_DEFAULT
// on macOS).
TEST(Process, LeakedDescriptorIsClosedInTheChild) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  Output o;
  auto r = runArgv({"/bin/sh", "-c", "[ -e /dev/fd/$0 ] && echo leaked; [ -e /dev/fd/2 ] && echo stderr",
                    std::to_string(leaked[1])},
                   o);
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(o.out, "stderr\n");  // what is open, the check does see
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

TEST(Process, InputIsWrittenThenClosed) {
  const std::string big(3 << 20, 'q');  // far beyond what a socket buffers
  struct Case {
    const char* name;
    const char* script;
    std::string input;
    ExitStatus want;
    std::string out;
  };
  const Case kCases[] = {
      {"read to the end", "cat", big, {}, big},
      {"empty: the end at once", "cat; echo done", "", {}, "done\n"},
      {"part read, then closed", "head -c 5", big, {}, "qqqqq"},
      // Exits without reading: our write fails quietly, no SIGPIPE for the test process.
      {"never read", "exit 3", big, {.code = 3}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Output o;
    auto r = runShell(c.script, o, Context::background(), nullptr, {.input = c.input});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.want);
    EXPECT_TRUE(o.out == c.out) << o.out.size();
    EXPECT_EQ(o.err, "");
  }
}

TEST(Process, MergedOutputKeepsTheOrder) {
  Output o;
  auto r = runShell("echo a; echo b >&2; echo c", o, Context::background(), nullptr, {.mergeOutput = true});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(o.out, "a\nb\nc\n");
  EXPECT_EQ(o.err, "");
}

// Like xclip: the child takes its input, forks a server that keeps its output and exits.
// Waiting for the exit returns at once with what the child wrote; the server lives on, with
// no pipe of ours to hold open or to die of.
TEST(Process, WaitForExitIgnoresWhoeverKeepsTheOutput) {
  ScratchDir d;
  const std::string pidFile = d.path + "/server";
  Output o;
  const auto began = SteadyClock::now();
  auto r = runArgv({"/bin/sh", "-c", "cat >/dev/null; sleep 30 & echo $! > \"$0\"; echo out; echo err >&2; exit 4",
                    pidFile},
                   o, Context::background(), nullptr, {.input = "x", .wait = WaitFor::exit});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(SteadyClock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(*r, ExitStatus{.code = 4});
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");
  const pid_t server = std::atoi(readFile(pidFile).c_str());
  ASSERT_GT(server, 0);
  EXPECT_TRUE(testsupport::alive(server));
#ifdef __linux__
  // Linux collects the output in memory files, so the server holds no pipe of ours.
  std::error_code ec;
  const auto fd1 = std::filesystem::read_symlink("/proc/" + std::to_string(server) + "/fd/1", ec).string();
  EXPECT_TRUE(fd1.starts_with("/memfd:")) << fd1;
#endif
  ::kill(server, SIGKILL);
}

TEST(Process, WaitForExitStillEndsWithTheContext) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::milliseconds(100));
  Output o;
  auto r = runShell("echo started; exec sleep 30", o, ctx, nullptr, {.wait = WaitFor::exit});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(o.out, "started\n");
}

TEST(Process, EnvironmentModes) {
  ASSERT_EQ(::setenv("PROCESS_TEST_KEPT", "ours", 1), 0);
  ASSERT_EQ(::setenv("PROCESS_TEST_GONE", "ours", 1), 0);
  struct Case {
    const char* name;
    Environment env;
    std::string want;  // the PROCESS_TEST_ variables the child sees, sorted
  };
  const Case kCases[] = {
      {"inherit", Environment::inherit(), "PROCESS_TEST_GONE=ours\nPROCESS_TEST_KEPT=ours\n"},
      {"with overrides",
       Environment::inheritWith({{"PROCESS_TEST_GONE", std::nullopt},
                                 {"PROCESS_TEST_NEW", "a=b c"},
                                 {"PROCESS_TEST_KEPT", "first"},
                                 {"PROCESS_TEST_KEPT", "theirs"}}),
       "PROCESS_TEST_KEPT=theirs\nPROCESS_TEST_NEW=a=b c\n"},
      {"exactly", Environment::exactly({{"PROCESS_TEST_ONLY", "1"}, {"PROCESS_TEST_NONE", std::nullopt}}),
       "PROCESS_TEST_ONLY=1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Output o;
    auto r = runArgv({"/usr/bin/env"}, o, Context::background(), nullptr, {.env = c.env});
    ASSERT_TRUE(r) << r.error().text();
    std::istringstream lines(o.out);
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("PROCESS_TEST_") || c.env.mode == Environment::Mode::exactly) seen.push_back(line);
    }
    std::sort(seen.begin(), seen.end());
    std::string got;
    for (const auto& line : seen) got += line + "\n";
    EXPECT_EQ(got, c.want);
  }
  ::unsetenv("PROCESS_TEST_KEPT");
  ::unsetenv("PROCESS_TEST_GONE");
  for (const std::string& bad : {std::string(), std::string("A=B"), std::string("NUL\0", 4)}) {
    Process p;
    auto st = p.start({"/usr/bin/env"}, {.env = Environment::inheritWith({{bad, "x"}})});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "недопустимая переменная окружения");
  }
}

TEST(Process, DetachedStartInASessionOfItsOwn) {
  SKIP_UNLESS_LINUX("/proc");
  ScratchDir d;
  const std::string out = d.path + "/out";
  // Leaked without close-on-exec, as a careless library might: it must not reach the child.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  auto st = startDetached({"/bin/sh", "-c",
                           "{ cut -d' ' -f5,6 /proc/$$/stat; readlink /proc/$$/fd/0 /proc/$$/fd/2;"
                           " [ -e /proc/$$/fd/$1 ] && echo leaked; } > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
                           out, std::to_string(leaked[1])});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(st) << st.error().text();
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  const std::string text = readFile(out);
  std::istringstream lines(text);
  pid_t pgrp = 0, session = 0;
  lines >> pgrp >> session;
  EXPECT_GT(session, 0);
  EXPECT_EQ(pgrp, session) << text;  // a session of its own, so a group of its own
  EXPECT_NE(session, ::getsid(0));
  EXPECT_NE(text.find("\n/dev/null\n/dev/null\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
  ::waitpid(session, nullptr, 0);

  auto missing = startDetached({"/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "/nonexistent/tool: No such file or directory");
}

}  // namespace
}  // namespace base
