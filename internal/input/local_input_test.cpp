// The user's input before the operator's, and the support window out of the operator's reach,
// over a fake clock, a substitute watch and a substitute window.
#include "internal/input/local_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/input/held_input.h"
#include "internal/input/input_session.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Kind = LocalEvent::Kind;

proto::Msg input(std::string action, double x = 0, double y = 0) {
  proto::Msg m;
  m.type = "input";
  m.action = std::move(action);
  m.x = x;
  m.y = y;
  return m;
}
proto::Msg key(std::string k, std::optional<bool> down = std::nullopt) {
  proto::Msg m = input("key");
  m.key = std::move(k);
  m.down = down;
  return m;
}
proto::Msg text(std::string action, std::string t) {
  proto::Msg m = input(std::move(action));
  m.text = std::move(t);
  return m;
}

TEST(EchoFilter, PointsComeBackForHalfASecondAndKeysAsOftenAsSent) {
  base::FakeClock clock;
  const auto t0 = clock.now();
  EchoFilter f;
  f.moved(100, 200, t0);
  f.keyed(2, t0);
  struct Case {
    const char* name;
    LocalEvent e;
    base::Duration after;
    bool echo;
  } cases[] = {
      {"the point itself", {Kind::kPointer, 100, 200}, 100ms, true},
      {"rounded to the next pixel", {Kind::kPointer, 101, 199}, 100ms, true},
      {"elsewhere", {Kind::kPointer, 110, 200}, 100ms, false},
      {"first key", {Kind::kKey}, 100ms, true},
      {"second key", {Kind::kKey}, 100ms, true},
      {"a third key was never sent", {Kind::kKey}, 100ms, false},
      {"the point after half a second", {Kind::kPointer, 100, 200}, 501ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f.isEcho(c.e, t0 + c.after), c.echo);
  }
  f.keyed(1, t0 + 1s);
  EXPECT_FALSE(f.isEcho({Kind::kKey}, t0 + 1s + 501ms)) << "a key echo expires too";
}

TEST(EchoFilter, WhatEachMessageSendsBack) {
  const std::pair<double, double> display{1440, 900};
  struct Case {
    const char* name;
    proto::Msg m;
    std::optional<std::pair<double, double>> point;
    int keys;
  } cases[] = {
      {"click at a fraction", input("click", 0.5, 0.25), std::pair{720.0, 225.0}, 0},
      {"drag to a point", input("mouse_drag", 300, 400), std::pair{300.0, 400.0}, 0},
      {"release where the pointer is", input("mouse_up", kAtPointer, kAtPointer), std::nullopt, 0},
      {"scroll moves nothing", input("scroll"), std::nullopt, 0},
      {"a key", key("a"), std::nullopt, 2},
      {"a combination", key("cmd+shift+a"), std::nullopt, 6},
      {"a standalone modifier sends nothing", key("Shift"), std::nullopt, 0},
      {"typing, per character", text("type", "héllo"), std::nullopt, 10},
      {"paste", text("paste", "long text"), std::nullopt, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ExpectedEcho e = expectedEcho(c.m, display);
    EXPECT_EQ(e.point, c.point);
    EXPECT_EQ(e.keyEvents, c.keys);
  }
}

// A gate over a substitute watch that the test feeds, a window on the left 100 points of a
// 1000 × 1000 display, and a release that counts.
struct Gate {
  base::FakeClock clock;
  std::function<void(const LocalEvent&)> feed;
  std::atomic<int> stops{0};
  std::mutex mu;
  std::condition_variable cv;
  int releases = 0;  // guarded by mu
  std::pair<double, double> pointer{500, 500};
  bool focused = false;
  RemoteInputGate gate{ops(), [this] {
                         {
                           std::lock_guard g(mu);
                           ++releases;
                         }
                         cv.notify_all();
                       },
                       clock};

  RemoteInputGateOps ops() {
    RemoteInputGateOps o;
    o.displaySize = [] { return std::pair{1000.0, 1000.0}; };
    o.pointerLocation = [this] { return pointer; };
    o.windowAt = [](double x, double) { return x < 100; };
    o.windowFocused = [this] { return focused; };
    o.watch = [this](std::function<void(const LocalEvent&)> onEvent) -> std::function<void()> {
      feed = std::move(onEvent);
      return [this] { ++stops; };
    };
    return o;
  }
  // Waits (5 s at the most) until the release has run n times.
  bool releasedTimes(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return releases == n; });
  }
  std::optional<std::string> refusal(const proto::Msg& m) {
    auto r = gate.admit(m);
    return r ? std::optional(r->text) : std::nullopt;
  }
};

TEST(RemoteInputGate, TheUsersInputHoldsRemoteInputOffForASecond) {
  Gate g;
  ASSERT_TRUE(g.feed);
  // Our own move comes back through the watch: not the user.
  EXPECT_FALSE(g.gate.admit(input("mouse_move", 0.5, 0.5)));
  g.feed({Kind::kPointer, 500, 500});
  EXPECT_FALSE(g.gate.admit(key("a")));
  g.feed({Kind::kKey});
  g.feed({Kind::kKey});
  EXPECT_FALSE(g.gate.admit(input("click", 0.6, 0.6)));

  // The user moves: a spell begins, what remote input holds is let go of once.
  g.feed({Kind::kPointer, 10, 900});
  ASSERT_TRUE(g.releasedTimes(1));
  auto first = g.gate.admit(input("click", 0.6, 0.6));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, kUserIsWorking);
  EXPECT_TRUE(first->firstOfSpell);
  auto second = g.gate.admit(key("a"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->firstOfSpell) << "told once per spell";

  // Each event of the user extends the spell by a second from itself.
  g.clock.advance(900ms);
  g.feed({Kind::kKey});
  g.clock.advance(999ms);
  EXPECT_EQ(g.refusal(input("click", 0.6, 0.6)), kUserIsWorking);
  g.clock.advance(1ms);
  EXPECT_FALSE(g.gate.admit(input("click", 0.6, 0.6)));
  EXPECT_TRUE(g.releasedTimes(1)) << "the spell went on: nothing let go of again";

  // A new spell lets go again and is told again.
  g.feed({Kind::kPointer, 20, 20});
  ASSERT_TRUE(g.releasedTimes(2));
  auto again = g.gate.admit(input("mouse_move", 0.1, 0.1));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->firstOfSpell);
}

TEST(RemoteInputGate, TheSupportWindowIsOutOfReach) {
  Gate g;
  struct Case {
    const char* name;
    proto::Msg m;
    bool pointerOnWindow;
    bool focused;
    bool refused;
  } cases[] = {
      {"click on it", input("click", 50, 500), false, false, true},
      {"click at a fraction on it", input("mouse_click", 0.05, 0.5), false, false, true},
      {"double click, right click, press and drag on it", input("dblclick", 50, 5), false, false, true},
      {"right click", input("right_click", 99, 5), false, false, true},
      {"press", input("mouse_down", 10, 10), false, false, true},
      {"drag onto it", input("drag", 10, 10), false, false, true},
      {"press where the pointer is, on it", input("mouse_down", kAtPointer, kAtPointer), true, false, true},
      {"scroll with the pointer on it", input("scroll"), true, false, true},
      {"scroll elsewhere", input("wheel"), false, false, false},
      {"click beside it", input("click", 150, 500), false, false, false},
      {"moving over it", input("mouse_move", 50, 50), false, false, false},
      {"letting go on it", input("mouse_up", 50, 50), false, false, false},
      {"a key while it has the focus", key("enter"), false, true, true},
      {"a key pressed while it has the focus", key("space", true), false, true, true},
      {"a key let go of while it has the focus", key("space", false), false, true, false},
      {"typing into it", text("type", "да"), false, true, true},
      {"pasting into it", text("paste", "да"), false, true, true},
      {"a key elsewhere", key("enter"), true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g.pointer = c.pointerOnWindow ? std::pair{50.0, 50.0} : std::pair{500.0, 500.0};
    g.focused = c.focused;
    auto r = g.gate.admit(c.m);
    EXPECT_EQ(r.has_value(), c.refused);
    if (r) {
      EXPECT_EQ(r->text, kSupportWindowIsUsers);
    }
  }
}

TEST(RemoteInputGate, TheWatchStopsWithTheGate) {
  std::atomic<int> stops{0};
  {
    RemoteInputGateOps o;
    o.watch = [&](std::function<void(const LocalEvent&)>) -> std::function<void()> {
      return [&] { ++stops; };
    };
    RemoteInputGate gate(o, {});
  }
  EXPECT_EQ(stops.load(), 1);
}

// Input queued while the user works is refused when its turn comes, with exit code 0, and
// never injected; the audit log hears of the spell once.
TEST(RemoteInputGate, QueuedInputIsRefusedNotRunLate) {
  Gate g;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<proto::Msg> answers, injected;
  std::vector<std::string> audit;
  proto::SessionEnv env;
  env.peerBlocked = [](std::string_view) { return false; };
  env.inputEnabled = [] { return true; };
  env.audit = [&](std::string line) {
    std::lock_guard l(mu);
    audit.push_back(std::move(line));
    return true;
  };
  env.send = [&](const proto::Msg& m) {
    {
      std::lock_guard l(mu);
      answers.push_back(m);
    }
    cv.notify_all();
  };
  HeldInput held{[](const proto::Msg&) { return base::Status{}; }};
  {
    InputSession s(env, [&](const proto::Msg& m) {
      std::lock_guard l(mu);
      injected.push_back(m);
      return base::Status{};
    }, held, &g.gate);
    g.feed({Kind::kKey});
    for (const char* id : {"c1", "c2", "c3"}) {
      proto::Msg m = input("click", 0.5, 0.5);
      m.id = id;
      s.enqueue(std::move(m), "p1");
    }
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return answers.size() == 3; }));
  }
  for (const auto& a : answers) {
    SCOPED_TRACE(a.id);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, kUserIsWorking);
    EXPECT_EQ(a.exitCode, 0);
  }
  EXPECT_TRUE(injected.empty());
  EXPECT_EQ(audit, std::vector<std::string>{std::string("Ввод специалиста приостановлен: ") + kUserIsWorking});
}

}  // namespace
}  // namespace agent
