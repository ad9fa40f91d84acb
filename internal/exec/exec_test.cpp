#include "internal/exec/exec.h"
#include "internal/base/test_support.h"
#include "internal/exec/testing.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::Context;
using namespace std::chrono_literals;

constexpr const char* kSessionClosed = "выполнение прервано: доступ закрыт пользователем";
constexpr const char* kCancelled = "выполнение прервано: управление перехвачено или команда отменена";


// A FIFO the command writes one line to once it has reached a point, so a test can act at
// that moment instead of guessing with sleeps.
class Gate {
 public:
  Gate() : path_(dir_.path / "gate") {
    ::mkfifo(path_.c_str(), 0600);
    // Opened now (non-blocking), so the command's `echo >gate` does not wait for a reader.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Gate() { ::close(fd_); }
  std::string path() const { return path_.string(); }
  // The line the command wrote; empty if nothing came within 10 s.
  std::string wait() {
    std::string line;
    char c;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return line;
      if (::read(fd_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

 private:
  TempDir dir_;
  fs::path path_;
  int fd_ = -1;
};

std::vector<pid_t> pids(const std::string& line) {
  std::istringstream in(line);
  std::vector<pid_t> out;
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// True once the process has a SIGKILL queued, is exiting, is a zombie or is gone: what a
// SIGKILL that was sent shows at once, before the process got to run again. Without /proc
// none of that is visible: there, only that it is gone before long.
bool killedOrGone(pid_t pid) {
#ifndef __linux__
  return proctest::eventually([&] { return ::kill(pid, 0) != 0; });
#endif
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return true;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0 && line.find_first_of("ZX", 6) != std::string::npos) return true;
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::stoull(line.substr(8), nullptr, 16) & (1ULL << (SIGKILL - 1))) return true;
    }
  }
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream rest(stat.substr(close + 1));
  std::string state, ppid, pgrp, session, tty, tpgid;
  unsigned long flags = 0;
  rest >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return state == "Z" || state == "X" || (flags & kExiting);
}

TEST(Exec, Outcomes) {
  struct Case {
    const char* name;
    std::string cmd;
    bool ok;
    int64_t exitCode;
    std::string out, err;
  };
  const Case kCases[] = {
      {"success", "echo out; echo err >&2", true, 0, "out\n", "err\n"},
      {"non-zero exit", "echo partial; exit 3", false, 3, "partial\n", ""},
      {"exit 255", "exit 255", false, 255, "", ""},
      {"killed by a signal", "kill -9 $$", false, -1, "", ""},
      // stdin is empty: cat returns at once instead of waiting for the time limit
      {"empty stdin", "cat", true, 0, "", ""},
      {"raw bytes kept", R"(printf 'a\000\377b')", true, 0, std::string("a\0\377b", 4), ""},
      // masking is for the feed only; the shell gets the real text
      {"secrets reach the shell", "  printf '%s' --password=hunter2  ", true, 0, "--password=hunter2", ""},
#ifdef __linux__
      // only 0, 1 and 2 reach the shell: no relay socket, no pipe of a neighbouring command
      {"descriptors", "ls /proc/$$/fd", true, 0, "0\n1\n2\n", ""},
#endif
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = runExec(nullptr, nullptr, execMsg(c.cmd));
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.exitCode, c.exitCode);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.stdOut, c.out);
    EXPECT_EQ(a.stdErr, c.err);
  }
}

TEST(Exec, OutputCappedPerStreamAndCommandFinishes) {
  std::string seq;
  for (int i = 1; i <= 1000000; ++i) seq += std::to_string(i) + "\n";
  ASSERT_GT(seq.size(), 5u << 20);
  auto a = runExec(nullptr, nullptr, execMsg("seq 1 1000000; seq 1 1000000 >&2; echo end"));
  EXPECT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.exitCode, 0);
  ASSERT_EQ(a.stdOut.size(), kExecOutputCap);
  EXPECT_TRUE(a.stdOut == std::string_view(seq).substr(0, kExecOutputCap));
  ASSERT_EQ(a.stdErr.size(), kExecOutputCap);
  EXPECT_TRUE(a.stdErr == std::string_view(seq).substr(0, kExecOutputCap));
}

TEST(Exec, CapBufKeepsFirstBytesAndTakesEverything) {
  capBuf b;
  std::string chunk(kExecOutputCap - 1, 'a');
  EXPECT_EQ(b.Write(chunk), chunk.size());
  EXPECT_EQ(b.Write("xyz"), 3u);
  EXPECT_EQ(b.Write("more"), 4u);
  EXPECT_EQ(b.Len(), kExecOutputCap);
  EXPECT_EQ(b.Bytes().back(), 'x');
}

TEST(Exec, TimeLimits) {
  // One "second" of the limit is 100 µs here, so even 3600 s expires in 0.36 s.
  struct Case {
    int64_t timeout, seconds;
  };
  const Case kCases[] = {{0, 120}, {-5, 120}, {1, 1}, {3600, 3600}, {5000, 3600}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.timeout);
    EXPECT_EQ(execTimeLimit(c.timeout), c.seconds);
    auto a = runExec(nullptr, nullptr, execMsg("sleep 30", c.timeout), {.second = 100us});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.exitCode, -1);
    EXPECT_EQ(a.error, "превышено время выполнения (" + std::to_string(c.seconds) + " с)");
  }
}

TEST(Exec, BackgroundChildHoldingOutputEndsAtTimeLimitAndDies) {
  // The shell exits at once; the sleeper keeps stdout open until the limit kills the group.
  auto a = runExec(nullptr, nullptr, execMsg("sleep 30 & echo $!", 1));
  EXPECT_EQ(a.error, "превышено время выполнения (1 с)");
  EXPECT_EQ(a.exitCode, -1);
  auto p = pids(a.stdOut);
  ASSERT_EQ(p.size(), 1u) << a.stdOut;
  EXPECT_TRUE(killedOrGone(p[0]));
}

TEST(Exec, CancelMidRunKeepsPartialOutput) {
  Gate gate;
  auto [cmdCtx, cancel] = Context::withCancel(Context::background());
  proto::Msg a;
  std::thread t([&, c = cmdCtx] {
    a = runExec(c, Context::background(), execMsg("echo partial; echo >" + gate.path() + "; sleep 30"));
  });
  gate.wait();
  cancel();
  t.join();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.exitCode, -1);
  EXPECT_EQ(a.error, kCancelled);
  EXPECT_EQ(a.stdOut, "partial\n");
}

TEST(Exec, ClosingAccessKillsGroupsBeforeCancelReturns) {
  SKIP_UNLESS_LINUX("/proc");  // to see a SIGKILL that is sent but not yet acted on
  // Shutdown cancels the session and then exits the process: by then every group must have
  // been sent its SIGKILL, not merely be about to get it from the commands' own threads.
  constexpr int kN = 3;
  auto [session, closeAccess] = Context::withCancel(Context::background());
  Gate gates[kN];
  proto::Msg answers[kN];
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i, s = session] {
      auto [cmdCtx, cancelCmd] = Context::withCancel(s);
      answers[i] = runExec(cmdCtx, s, execMsg("sleep 30 & echo $$ $! >" + gates[i].path() + "; wait"));
    });
  }
  std::vector<pid_t> group;
  for (auto& g : gates) {
    auto p = pids(g.wait());
    ASSERT_EQ(p.size(), 2u);  // the shell and its background child
    group.insert(group.end(), p.begin(), p.end());
  }
  closeAccess();
  for (pid_t p : group) EXPECT_TRUE(killedOrGone(p)) << p;
  for (auto& t : threads) t.join();
  for (const auto& a : answers) {
    // Both contexts have ended; closing access is what the user did, so it names that.
    EXPECT_EQ(a.error, kSessionClosed);
    EXPECT_EQ(a.exitCode, -1);
  }
}

// The child half of ShutdownKillsGroupsBeforeTheProcessExits, run only from there: what the
// agent does on quit, closing access and exiting at once.
TEST(ExecShutdownChild, DISABLED_CloseAccessThenExit) {
  constexpr int kN = 3;
  auto [session, closeAccess] = Context::withCancel(Context::background());
  std::vector<std::thread> threads;
  std::string reported;
  {
    Gate gates[kN];
    for (int i = 0; i < kN; ++i) {
      threads.emplace_back([s = session, cmd = "sleep 30 & echo $$ $! >" + gates[i].path() + "; wait"] {
        auto [cmdCtx, cancelCmd] = Context::withCancel(s);
        runExec(cmdCtx, s, execMsg(cmd));
      });
    }
    for (auto& g : gates) reported += g.wait() + " ";
  }
  std::printf("pids: %s\n", reported.c_str());
  std::fflush(stdout);
  // The process ends under the commands' threads, which get no chance to act.
  for (auto& t : threads) t.detach();
  closeAccess();
  ::_exit(0);
}

TEST(Exec, ShutdownKillsGroupsBeforeTheProcessExits) {
  SKIP_UNLESS_LINUX("/proc");  // to see a SIGKILL that is sent but not yet acted on
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 60s);
  base::Process child;
  ASSERT_TRUE(child.start({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=ExecShutdownChild.DISABLED_CloseAccessThenExit"},
                          ctx));
  std::string out;
  auto r = child.run([&](std::string_view b) { out += b; }, [&](std::string_view b) { out += b; });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, base::ExitStatus{}) << out;
  auto at = out.find("pids: ");
  ASSERT_NE(at, std::string::npos) << out;
  auto p = pids(out.substr(at + 6, out.find('\n', at) - at - 6));
  ASSERT_EQ(p.size(), 6u) << out;
  for (pid_t pid : p) {
    EXPECT_TRUE(killedOrGone(pid)) << pid;
    ::kill(pid, SIGKILL);  // whatever survived a broken build
  }
}

TEST(Exec, EscapedDescendantDoesNotHoldTheAnswer) {
  SKIP_UNLESS_LINUX("setsid(1)");
  // setsid leaves the group, so the kill misses it while it keeps stdout open. It reports
  // through the gate only after it has left.
  Gate gate;
  auto [cmdCtx, cancel] = Context::withCancel(Context::background());
  proto::Msg a;
  std::thread t([&, c = cmdCtx] {
    a = runExec(c, nullptr,
                execMsg("echo started; setsid sh -c 'echo $$ >" + gate.path() + "; exec sleep 30' & wait"));
  });
  auto p = pids(gate.wait());
  auto cancelledAt = std::chrono::steady_clock::now();
  cancel();
  t.join();
  auto waited = std::chrono::steady_clock::now() - cancelledAt;
  ASSERT_EQ(p.size(), 1u);
  ::kill(p[0], SIGKILL);
  EXPECT_EQ(a.error, kCancelled);
  EXPECT_EQ(a.stdOut, "started\n");
  EXPECT_GE(waited, base::kKillGrace - 100ms);  // it did wait for the output a while
  EXPECT_LT(waited, base::kKillGrace + 5s);     // and then answered instead of hanging
}

TEST(Exec, NothingStartsWhenRefusedUpFront) {
  TempDir dir;
  const std::string marker = (dir.path / "ran").string();
  auto [ended, cancel] = Context::withCancel(Context::background());
  cancel();
  struct Case {
    const char* name;
    base::Ctx cmdCtx, sessionCtx;
    std::string cmd;
    std::string error;
  };
  const Case kCases[] = {
      {"command cancelled", ended, nullptr, "touch " + marker, kCancelled},
      // the session alone stops it, even when the command's context does not derive from it
      {"access closed", nullptr, ended, "touch " + marker, kSessionClosed},
      {"NUL byte", nullptr, nullptr, "touch " + marker + std::string("\0; rm -rf x", 11),
       "команда содержит нулевой байт"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = runExec(c.cmdCtx, c.sessionCtx, execMsg(c.cmd));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.exitCode, -1);
    EXPECT_EQ(a.error, c.error);
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(Exec, ConcurrentCommandsKeepTheirOwnOutput) {
  constexpr int kN = 6;
  std::vector<proto::Msg> answers(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&answers, i] {
      auto n = std::to_string(i);
      answers[i] = runExec(nullptr, nullptr, execMsg("echo " + n + "; sleep 0.1; echo e" + n + " >&2"));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kN; ++i) {
    EXPECT_TRUE(answers[i].ok) << answers[i].error;
    EXPECT_EQ(answers[i].stdOut, std::to_string(i) + "\n");
    EXPECT_EQ(answers[i].stdErr, "e" + std::to_string(i) + "\n");
  }
}

}  // namespace
}  // namespace agent
