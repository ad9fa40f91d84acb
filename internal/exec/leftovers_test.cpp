#include "internal/exec/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/test_support.h"
#include "internal/exec/exec.h"
#include "internal/exec/testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::Context;
using namespace std::chrono_literals;

using proctest::alive;
using proctest::eventually;
using proctest::gone;
using proctest::pidIn;
using proctest::startHelperOrphan;

// Ways a command leaves something running, each writing that process's id to the file $F/<name>.
struct Escape {
  const char* name;
  const char* cmd;
};
const Escape kEscapes[] = {
    {"background", "sleep 300 >/dev/null 2>&1 & echo $! >\"$F/background\""},
    {"nohup", "nohup sleep 300 >/dev/null 2>&1 & echo $! >\"$F/nohup\""},
    // Its id is written once it has left the group: the stop must find it outside.
    {"setsid", "setsid sleep 300 >/dev/null 2>&1 & p=$!; until [ \"$(cut -d' ' -f6 /proc/$p/stat)\" = $p ]; do :; done; "
               "echo $p >\"$F/setsid\""},
    {"double fork", "(sleep 300 >/dev/null 2>&1 & echo $! >\"$F/double fork\")"},
    // Leaves the group and then drops the mark: its marked parent still ties it to the command.
    {"no environment", "setsid sh -c 'env -i /bin/sleep 300 & echo $! >\"$F/no environment\"; exec sleep 300' "
                       ">/dev/null 2>&1 &"},
};

std::string allEscapes() {
  std::string cmd;
  for (const auto& e : kEscapes) cmd += std::string(e.cmd) + "\n";
  return cmd;
}

TEST(Leftovers, EveryEscapeEndsWhenTheCommandIsStoppedOrItsOwnerGoes) {
  SKIP_UNLESS_LINUX("a subreaper, setsid(1) and /proc");
  LeftoverProcesses procs;
  ASSERT_TRUE(procs.subreaper());
  auto reapAll = [&] { procs.reapOrphans([](std::string_view) { return true; }); };
  const pid_t helper = startHelperOrphan();
  enum class Stop { cancel, timeout, endedThenSwept };
  for (Stop stop : {Stop::cancel, Stop::timeout, Stop::endedThenSwept}) {
    SCOPED_TRACE(static_cast<int>(stop));
    TempDir dir;
    const std::string mark = "test-" + std::to_string(static_cast<int>(stop));
    auto [cmdCtx, cancel] = Context::withCancel(Context::background());
    size_t endedAtStop = 0;
    bool stoppedSeen = false;
    ExecOptions opts{.grace = 200ms,
                     .mark = base::EnvVar{kCommandMarkVariable, mark},
                     .finished = [&](bool stopped, pid_t group) {
                       stoppedSeen = stopped;
                       if (stopped) endedAtStop = procs.end([&](std::string_view m) { return m == mark; }, 5s, group);
                     }};
    std::string cmd = "export F='" + dir.path.string() + "'\n" + allEscapes();
    if (stop != Stop::endedThenSwept) cmd += "echo >\"$F/ready\"; sleep 300";
    proto::Msg a;
    std::thread t([&, c = cmdCtx] { a = runExec(c, nullptr, execMsg(cmd, stop == Stop::timeout ? 1 : 0), opts); });
    std::map<std::string, pid_t> pids;
    for (const auto& e : kEscapes) pids[e.name] = pidIn(dir.path / e.name);
    if (stop == Stop::cancel) {
      eventually([&] { return fs::exists(dir.path / "ready"); });
      cancel();
    }
    t.join();
    EXPECT_EQ(stoppedSeen, stop != Stop::endedThenSwept) << a.error;
    if (stop == Stop::endedThenSwept) {
      EXPECT_TRUE(a.ok) << a.error;
      // Ended by itself: what it left keeps running until its owner's stop.
      for (const auto& [name, pid] : pids) EXPECT_TRUE(alive(pid)) << name;
      EXPECT_EQ(procs.end([&](std::string_view m) { return m == mark; }), std::size(kEscapes) + 1);
    } else {
      // The group kill took those that stayed in the group (counted only if they escaped it,
      // however slowly they die); the sweep the others, with the marked parent of the one
      // without a mark.
      EXPECT_EQ(endedAtStop, 3u);
    }
    for (const auto& [name, pid] : pids) EXPECT_TRUE(eventually([&] {
      reapAll();
      return gone(pid);
    })) << name << " " << pid;
  }
  EXPECT_TRUE(alive(helper));
  ::kill(helper, SIGKILL);
  // It was handed to us; its exit is reaped, whoever it was.
  EXPECT_TRUE(eventually([&] {
    reapAll();
    return gone(helper);
  }));
}

TEST(Leftovers, ReapingNeverTakesTheExitOfAChildWaitedFor) {
  // Commands and tools are started in groups of their own and waited for by id: a reaper
  // running all the while must leave their exits to base::Process.
  LeftoverProcesses procs;
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop) procs.reapOrphans([](std::string_view) { return false; });
  });
  for (int i = 0; i < 200; ++i) {
    base::Process p;
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "exit 7"}));
    auto r = p.run([](std::string_view) {}, [](std::string_view) {});
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->code, 7);
  }
  stop = true;
  reaper.join();
}

// A process table in memory: what the decisions see, without real processes.
struct FakeTable {
  std::map<pid_t, ProcEntry> procs;
  std::map<pid_t, std::string> marks;
  std::vector<std::pair<pid_t, int>> signals;
  std::vector<pid_t> reaped;
  std::function<void()> onKill;  // a fork racing the kill

  ProcessTreeOps ops() {
    ProcessTreeOps o;
    o.becomeSubreaper = [] { return true; };
    o.list = [this](pid_t parent) {
      std::vector<ProcEntry> out;
      for (const auto& [pid, e] : procs) {
        if (parent == 0 || e.ppid == parent) out.push_back(e);
      }
      return out;
    };
    o.markOf = [this](pid_t pid) -> std::optional<std::string> {
      auto it = marks.find(pid);
      if (it == marks.end() || procs.at(pid).zombie) return std::nullopt;
      return it->second;
    };
    o.signal = [this](pid_t pid, int sig) {
      signals.emplace_back(pid, sig);
      if (sig != SIGKILL || !procs.contains(pid) || procs[pid].zombie) return;
      procs[pid].zombie = true;
      for (auto& [p, e] : procs) {
        if (e.ppid == pid) e.ppid = 1;  // handed to us below
      }
      if (onKill) std::exchange(onKill, nullptr)();
    };
    o.reap = [this](pid_t pid) {
      reaped.push_back(pid);
      procs.erase(pid);
    };
    o.pause = [](base::Duration) {};
    o.self = 1;
    o.selfGroup = 1;
    return o;
  }
  void add(pid_t pid, pid_t ppid, pid_t pgid, pid_t sid, std::string mark = {}, bool zombie = false) {
    procs[pid] = {pid, ppid, pgid, sid, zombie, static_cast<uint64_t>(pid) * 10};
    if (!mark.empty()) marks[pid] = std::move(mark);
  }
};

TEST(Leftovers, AForkRacingTheKillIsFoundOnTheNextLook) {
  FakeTable t;
  t.add(1, 0, 1, 1);
  t.add(10, 1, 10, 1, "m");   // the command's shell
  t.add(11, 10, 11, 11, "m");  // left its session
  t.add(20, 1, 20, 1, "other");
  t.onKill = [&] { t.add(12, 11, 11, 11, "m"); };  // forked as the kill went out
  LeftoverProcesses procs(t.ops());
  EXPECT_EQ(procs.end([](std::string_view m) { return m == "m"; }), 3u);
  EXPECT_TRUE(t.procs[12].zombie);
  EXPECT_FALSE(t.procs[20].zombie);
}

TEST(Leftovers, WhatIsReaped) {
  FakeTable t;
  t.add(1, 0, 1, 1);
  t.add(30, 1, 30, 1, "", true);      // a child in a group of its own: base::Process waits for it
  t.add(31, 1, 1, 1, "", true);       // in our own group: a library's helper, waited for
  t.add(32, 1, 77, 1, "", true);      // in another process's group: handed to us
  t.add(33, 1, 33, 33, "", true);     // in a session of its own: handed to us
  t.add(40, 1, 40, 1, "running");     // a command's own process, seen alive
  t.add(41, 1, 41, 1, "finished");    // an orphan that made itself a group, seen alive
  LeftoverProcesses procs(t.ops());
  auto reapable = [](std::string_view m) { return m == "finished"; };
  EXPECT_EQ(procs.reapOrphans(reapable), 2u);
  t.procs[40].zombie = t.procs[41].zombie = true;
  EXPECT_EQ(procs.reapOrphans(reapable), 1u);
  EXPECT_EQ(t.reaped, (std::vector<pid_t>{32, 33, 41}));
}

}  // namespace
}  // namespace agent
