// What commands leave running, through the whole agent: ended by each kind of stop, never the
// agent's own helpers, and nothing left as a zombie.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/harness.h"
#include "internal/base/test_support.h"
#include "internal/exec/testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Harness;
using testing::msg;
using proctest::gone;
using proctest::pidIn;

// Leaves a process outside its group (setsid) and one orphaned by a double fork, writing their
// ids to <dir>/<tag>.setsid and <dir>/<tag>.fork; `then` runs last.
proto::Msg leavingCommand(const std::string& id, const TempDir& dir, const std::string& tag, std::string then = {}) {
  proto::Msg m = msg("exec", id);
  const std::string f = "'" + (dir.path / tag).string();
  // The setsid one's id is written once it has left the group: a stop must find it outside.
  m.cmd = "setsid sleep 300 >/dev/null 2>&1 & p=$!; until [ \"$(cut -d' ' -f6 /proc/$p/stat)\" = $p ]; do :; done; "
          "echo $p >" + f + ".setsid'\n(sleep 300 >/dev/null 2>&1 & echo $! >" + f + ".fork')\n" + then;
  return m;
}

bool fed(Harness& h, const std::string& line) {
  return eventually([&] {
    auto f = h.feedTexts();
    return std::find(f.begin(), f.end(), line) != f.end();
  });
}

enum class Stop { cancel, timeout, operatorLeaves, allOperatorsLeave, accessCloses, agentEnds };

TEST(Leftovers, EveryStopEndsWhatTheCommandsLeftAndNothingElse) {
  SKIP_UNLESS_LINUX("a subreaper, setsid(1) and /proc");
  const struct {
    const char* name;
    Stop stop;
    // The feed's count: a stop while the command runs kills its group first, and with it the
    // double-forked sleep, which stayed in the group.
    const char* line;
    const char* audit;
  } kCases[] = {
      {"cancel", Stop::cancel, "Остановлено процессов, оставленных командой: 1",
       "процессы команд остановлены: 1 (команда остановлена)"},
      {"timeout", Stop::timeout, "Остановлено процессов, оставленных командой: 1",
       "процессы команд остановлены: 1 (команда остановлена)"},
      {"operator leaves", Stop::operatorLeaves, "Остановлено процессов, оставленных командами специалиста: 2",
       "процессы команд остановлены: 2 (специалист отключился)"},
      {"all operators leave", Stop::allOperatorsLeave, "Остановлено процессов, оставленных командами специалиста: 4",
       "процессы команд остановлены: 4 (специалист отключился)"},
      {"access closes", Stop::accessCloses, "Остановлено процессов, оставленных командами специалиста: 4",
       "процессы команд остановлены: 4 (доступ закрыт)"},
      {"agent ends", Stop::agentEnds, "Остановлено процессов, оставленных командами специалиста: 4",
       "процессы команд остановлены: 4 (агент завершает работу)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const pid_t helper = proctest::startHelperOrphan();
    std::vector<pid_t> first, second;
    {
      Harness h;
      auto conn = h.openWithCode();
      const bool whileRunning = c.stop == Stop::cancel || c.stop == Stop::timeout;
      // Another operator's command, finished: its leftovers are its operator's.
      conn->send(leavingCommand("p2:e", dir, "p2"));
      ASSERT_TRUE(conn->reply("p2:e")->ok);
      proto::Msg m = leavingCommand("p1:e", dir, "p1", whileRunning ? "echo >'" + (dir.path / "ready").string() + "'; sleep 300" : "");
      if (c.stop == Stop::timeout) m.timeout = 1;
      conn->send(m);
      for (const char* kind : {".setsid", ".fork"}) {
        first.push_back(pidIn(dir.path / (std::string("p1") + kind)));
        second.push_back(pidIn(dir.path / (std::string("p2") + kind)));
      }
      if (!whileRunning) {
        ASSERT_TRUE(conn->reply("p1:e")->ok);
        // Ended by itself: what it left runs on until a stop.
        for (pid_t p : first) EXPECT_TRUE(proctest::alive(p)) << p;
      } else {
        ASSERT_TRUE(eventually([&] { return fs::exists(dir.path / "ready"); }));
      }
      switch (c.stop) {
        case Stop::cancel: {
          proto::Msg cancel = msg("cancel", "c1");
          cancel.targetId = "p1:e";
          conn->send(cancel);
          break;
        }
        case Stop::timeout:
          break;
        case Stop::operatorLeaves: {
          proto::Msg left = msg("operator_disconnected");
          left.peerId = "p1";
          conn->send(left);
          break;
        }
        case Stop::allOperatorsLeave:
          conn->send(msg("operator_disconnected"));
          break;
        case Stop::accessCloses:
          h.agent->CloseAccess();
          break;
        case Stop::agentEnds:
          h.agent->Shutdown("конец теста");
          break;
      }
      if (whileRunning) {
        auto r = conn->reply("p1:e", 10000ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exitCode, -1);
      }
      if (c.stop != Stop::cancel && c.stop != Stop::timeout && c.stop != Stop::operatorLeaves) {
        first.insert(first.end(), second.begin(), second.end());
        second.clear();
      }
      for (pid_t p : first) EXPECT_TRUE(eventually([&] { return gone(p); }, 10000ms)) << p;
      EXPECT_TRUE(fed(h, c.line));
      EXPECT_TRUE(h.audited(c.audit));
      // Another operator's leftovers are untouched by this operator's stop.
      for (pid_t p : second) EXPECT_TRUE(proctest::alive(p)) << p;
    }
    // The agent is gone: nothing of any command's is left, not even as a zombie.
    for (pid_t p : second) EXPECT_TRUE(eventually([&] { return gone(p); }, 10000ms)) << p;
    EXPECT_TRUE(proctest::alive(helper));
    ::kill(helper, SIGKILL);
  }
}

}  // namespace
}  // namespace agent
