// The agent's side of remote input, through the session loop: when held input is let go of,
// the immediate refusal of a locked-out operator and the lock that changes while input waits,
// and typing that stops when the lock, the user or the connection ends it.
#include <gtest/gtest.h>

#include <cmath>
#include <latch>

#include "internal/agent/harness.h"

namespace agent {
namespace {

using testing::Harness;
using testing::inputMsg;
using testing::msg;

// What is held when the operator can no longer let go of it himself is let go of once, where
// the pointer is.
TEST(InputAgent, HeldInputIsLetGoOfWhenTheOperatorCanNoLonger) {
  struct Case {
    const char* name;
    std::function<void(Harness&, testing::FakeConn&)> end;
  } cases[] = {
      {"the operator left",
       [](Harness&, testing::FakeConn& c) {
         proto::Msg gone = msg("operator_disconnected");
         gone.peerId = "p1";
         c.send(gone);
       }},
      {"access closed", [](Harness& h, testing::FakeConn&) { h.agent->CloseAccess(); }},
      {"another operator took the lock",
       [](Harness&, testing::FakeConn& c) {
         proto::Msg lock = msg("control_lock");
         lock.locked = true;
         lock.epoch = 1;
         lock.allowPeers = {"p2"};
         c.send(lock);
       }},
      {"the connection dropped", [](Harness&, testing::FakeConn& c) { c.drop(); }},
      {"the user switched control off",
       [](Harness& h, testing::FakeConn&) { h.agent->SetPermission(Permission::kControl, false); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    auto c = h.openWithCode();
    auto key = inputMsg("key", "k");
    key.key = "cmd+a";
    key.down = true;
    c->send(key);
    auto right = inputMsg("mouse_down", "r");
    right.button = "right";
    right.x = right.y = 0.5;
    c->send(right);
    c->send(inputMsg("mouse_down", "l"));  // left by default
    ASSERT_TRUE(c->reply("l"));
    ASSERT_EQ(h.injected().size(), 3u);

    tc.end(h, *c);
    ASSERT_TRUE(h.waitInjected(6));
    auto all = h.injected();
    std::vector<proto::Msg> releases(all.begin() + 3, all.end());
    ASSERT_EQ(releases.size(), 3u);
    EXPECT_EQ(releases[0].action, "key");  // keys first
    EXPECT_EQ(releases[0].key, "a");
    EXPECT_EQ(releases[0].down, false);
    EXPECT_EQ(releases[1].button, "left");
    EXPECT_EQ(releases[2].button, "right");
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(releases[i].action, "mouse_up");
      EXPECT_TRUE(std::isnan(releases[i].x) && std::isnan(releases[i].y));  // where the pointer is
    }
    for (const auto& r : releases) EXPECT_TRUE(r.id.empty());  // nobody is answered

    // Nothing is held any more: closing access lets go of nothing twice.
    h.agent->CloseAccess();
    EXPECT_EQ(h.injected().size(), 6u);
  }
}

// Holds the injector on its first message until released, so the test controls the queue.
struct Gate {
  std::latch entered{1};
  std::latch release{1};
  std::atomic<bool> first{true};
  base::Status operator()(const proto::Msg&) {
    if (first.exchange(false)) {
      entered.count_down();
      release.wait();
    }
    return {};
  }
};

// Serves a connection whose input worker is held on a first "key" until release(): what
// the test sends next waits in the queue.
struct HeldWorker {
  explicit HeldWorker(const std::string& busyId = "busy") : c(h.openWithCode()) {
    h.setInput([g = gate](const proto::Msg& m) { return (*g)(m); });
    c->send(inputMsg("key", busyId));
    gate->entered.wait();
  }
  ~HeldWorker() { release(); }  // also when a test fails before releasing it
  void release() {
    if (!released) gate->release.count_down();
    released = true;
  }

  Harness h;
  std::shared_ptr<testing::FakeConn> c;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  bool released = false;
};

TEST(InputAgent, QueuedInputIsCheckedAgainstTheLockWhenItRuns) {
  HeldWorker w("p1:busy");
  Harness& h = w.h;
  auto& c = w.c;
  c->send(inputMsg("click", "p2:queued"));
  c->send(inputMsg("click", "p1:allowed"));
  proto::Msg lock = msg("control_lock", "lk");
  lock.locked = true;
  lock.epoch = 3;
  lock.allowPeers = {"p1"};
  c->send(lock);
  ASSERT_TRUE(c->reply("lk"));
  // Sent after the lock: refused at once.
  c->send(inputMsg("click", "p2:late"));
  auto late = c->reply("p2:late");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->error, "CONTROL_LOCKED");
  EXPECT_EQ(late->exitCode, 0);
  w.release();
  auto queued = c->reply("p2:queued");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->error, "CONTROL_LOCKED");
  EXPECT_TRUE(c->reply("p1:allowed")->ok);
  for (const auto& m : h.injected()) EXPECT_NE(m.id, "p2:queued");
}

// The agent with its own seams (the Harness's injector takes no stop predicate): one relay
// connection, then failing dials; typing takes 1 ms per character.
class TypingAgent {
 public:
  TypingAgent() {
    AgentOps ops;
    ops.dial = [this](const base::Ctx&, const std::string&) -> base::Result<std::shared_ptr<ws::Conn>> {
      if (dialed_.exchange(true)) return base::fail("нет связи");
      return std::shared_ptr<ws::Conn>(conn_);
    };
    ops.handleInput = [this](const proto::Msg& m, const InputStop& stop) { return handleInput(ops_, m, stop); };
    ops_.axTrusted = [] { return true; };
    ops_.keyUnicode = [this](const uint16_t*, int32_t) {
      typed_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    agent_ = Agent::New("ws://relay.test/", std::make_unique<testing::MemoryAudit>(audit_), std::move(ops));
    runner_ = std::thread([this] { agent_->Run(); });
    agent_->OpenAccess();
  }
  ~TypingAgent() {
    agent_->Shutdown("конец теста");
    runner_.join();
  }
  Agent& agent() { return *agent_; }
  testing::FakeConn& conn() { return *conn_; }
  int typed() const { return typed_.load(); }
  // Starts typing 5000 characters and waits until it is under way.
  void typeLongText(const std::string& id, const std::string& peer) {
    proto::Msg m = inputMsg("type", id, peer);
    m.text = std::string(5000, 'x');
    conn_->send(m);
    ASSERT_TRUE(testing::eventually([&] { return typed() > 5; }));
  }

 private:
  InputOps ops_;
  std::atomic<int> typed_{0};
  std::atomic<bool> dialed_{false};
  std::shared_ptr<testing::FakeConn> conn_ = std::make_shared<testing::FakeConn>();
  std::shared_ptr<testing::MemoryAudit::Shared> audit_ = std::make_shared<testing::MemoryAudit::Shared>();
  std::unique_ptr<Agent> agent_;  // after what its seams use
  std::thread runner_;
};

TEST(InputAgent, TypingStopsWhenTheLockExcludesTheSender) {
  TypingAgent t;
  t.typeLongText("p2:t", "p2");
  proto::Msg lock = msg("control_lock");
  lock.locked = true;
  lock.epoch = 1;
  lock.allowPeers = {"p1"};
  t.conn().send(lock);
  auto r = t.conn().reply("p2:t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "ввод прерван: управление закончилось");
  EXPECT_LT(t.typed(), 1000);
}

TEST(InputAgent, TypingStopsWhenAccessClosesOrTheConnectionEnds) {
  {
    TypingAgent t;
    t.typeLongText("t", "");
    t.agent().CloseAccess();
    const int after = t.typed();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(t.typed(), after + 1);
    EXPECT_LT(t.typed(), 1000);
  }
  {
    TypingAgent t;
    t.typeLongText("t", "");
    t.conn().drop();
    // serve returns only once the worker has stopped typing; then the agent reports the drop.
    EXPECT_TRUE(testing::eventually([&] {
      for (const auto& e : t.agent().Snapshot().Feed) {
        if (e->Text == "Связь с сервером прервалась, переподключаемся") return true;
      }
      return false;
    }));
    const int after = t.typed();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(t.typed(), after);
    EXPECT_LT(after, 1000);
  }
}

// What reaches the user's screen is told: the first input of a spell (again after a quiet
// while, or once control changed hands), every paste, and control taken and released; a lock
// repeated with a new epoch is not told again.
TEST(InputAgent, TheFeedTellsRemoteInputPasteAndControl) {
  Harness h;
  auto c = h.openWithCode();
  auto count = [&](const std::string& line) {
    auto f = h.feedTexts();
    return std::count(f.begin(), f.end(), line);
  };
  auto send = [&](const char* action, const char* id) {
    proto::Msg m = inputMsg(action, id, "p1");
    m.text = "текст";
    c->send(m);
    ASSERT_TRUE(c->reply(id));
  };
  proto::Msg joined = msg("operator_joined");
  joined.peerId = "p1";
  joined.operatorName = "Иван";
  c->send(joined);
  send("move", "1");
  send("click", "2");
  EXPECT_EQ(count(kRemoteInputLine), 1);
  h.clock.advance(kInputSpellGap);
  send("paste", "3");
  EXPECT_EQ(count(kRemoteInputLine), 2);
  EXPECT_EQ(count(kPasteLine), 1);

  proto::Msg lock = msg("control_lock");
  lock.locked = true;
  lock.allowPeers = {"p1"};
  for (int64_t epoch : {1, 2}) {
    lock.epoch = epoch;
    c->send(lock);
  }
  proto::Msg unlock = msg("control_lock", "u");
  unlock.epoch = 3;
  c->send(unlock);
  ASSERT_TRUE(c->reply("u"));
  EXPECT_EQ(count("Специалист взял управление: Иван"), 1);
  EXPECT_EQ(count("Специалист отпустил управление: Иван"), 1);
  send("click", "4");  // control changed hands: a new spell
  EXPECT_EQ(count(kRemoteInputLine), 3);
  // Refused input is not told.
  h.agent->SetPermission(Permission::kControl, false);
  h.clock.advance(kInputSpellGap);
  send("click", "5");
  EXPECT_EQ(count(kRemoteInputLine), 3);
}

// Remote input reaches the screen only once the log holds its spell's line; a release still
// goes through (what it lets go of would stay down), and the next input tries the line again.
TEST(InputAgent, InputWaitsForItsSpellLineExceptReleases) {
  Harness h;
  auto c = h.openWithCode();
  h.failAudit(true);
  struct Step {
    const char* action;
    bool runs;
  };
  for (const Step& s : {Step{"mouse_down", false}, Step{"click", false}, Step{"mouse_up", true}}) {
    SCOPED_TRACE(s.action);
    c->send(inputMsg(s.action, s.action, "p1"));
    auto r = c->reply(s.action);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, s.runs);
    EXPECT_EQ(r->error, s.runs ? "" : kAuditUnavailable);
  }
  h.failAudit(false);
  c->send(inputMsg("click", "again", "p1"));
  ASSERT_TRUE(c->reply("again"));
  std::vector<std::string> ran;
  for (const auto& m : h.injected()) ran.push_back(m.action);
  EXPECT_EQ(ran, (std::vector<std::string>{"mouse_up", "click"}));
  auto f = h.feedTexts();
  EXPECT_EQ(std::count(f.begin(), f.end(), kRemoteInputLine), 1);
}

}  // namespace
}  // namespace agent
