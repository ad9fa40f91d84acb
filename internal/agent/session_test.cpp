#include <gtest/gtest.h>

#include <latch>

#include "internal/agent/harness.h"
#include "internal/proto/base64.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// True once Run (the only other sleeper then) waits for d on the fake clock.
bool awaitWait(Harness& h, base::Duration d) {
  return eventually([&] {
    auto w = h.clock.waits();
    return h.clock.sleepers() == 1 && !w.empty() && w.back() == d;
  });
}

TEST(Session, HelloSetsTheCodeOncePerConnection) {
  Harness h;
  auto c = h.openWithCode("123456");
  auto s = h.agent->Snapshot();
  EXPECT_EQ(s.Kind, kWaiting);
  EXPECT_EQ(s.Status, "Ожидание подключения");
  EXPECT_TRUE(h.audited("выдан код доступа ****56"));

  proto::Msg again = msg("hello");
  again.code = "999999";
  c->send(again);
  c->send(msg("frame_ack"));  // a later message: the second hello has been handled by then
  ASSERT_TRUE(h.agent->Snapshot().Code == "123456");
  for (const auto& l : h.auditLines()) EXPECT_EQ(l.find("123456"), std::string::npos) << l;

  // After a reconnect the new connection's hello counts.
  auto c2 = h.connect();
  c->drop();
  ASSERT_TRUE(awaitWait(h, 2s));
  h.clock.advance(2s);
  proto::Msg hello2 = msg("hello");
  hello2.code = "654321";
  c2->send(hello2);
  EXPECT_TRUE(eventually([&] { return h.agent->Snapshot().Code == "654321"; }));
}

TEST(Session, OperatorsJoinAndLeave) {
  Harness h;
  auto c = h.openWithCode();
  const std::string jpeg = proto::encodeBase64(std::string("\xFF\xD8\xFF\xE0rest", 8));

  struct Join {
    std::string peer, name, avatar;
  };
  for (const Join& j : {Join{"p1", "Анна", jpeg}, Join{"p1", "Анна", jpeg}, Join{"p2", "Борис", "not base64!"},
                        Join{"p3", "", proto::encodeBase64("PNG....")}}) {
    proto::Msg m = msg("operator_joined");
    m.peerId = j.peer;
    m.operatorName = j.name;
    m.operatorAvatar = j.avatar;
    c->send(m);
  }
  ASSERT_TRUE(eventually([&] {
    auto f = h.feedTexts();
    return !f.empty() && f.back() == "Специалист подключился";
  }));
  auto feed = h.feedTexts();
  EXPECT_EQ(std::count(feed.begin(), feed.end(), "Подключился специалист: Анна"), 1);
  EXPECT_EQ(std::count(feed.begin(), feed.end(), "Подключился специалист: Борис"), 1);
  EXPECT_EQ(std::count(feed.begin(), feed.end(), "Специалист подключился"), 1);
  auto s = h.agent->Snapshot();
  EXPECT_EQ(s.Kind, kOperatorConnected);
  EXPECT_TRUE(s.OperatorAvatar.empty());  // p3's avatar is no JPEG
  EXPECT_NE(s.OperatorConnectedAt, WallTime{});

  // p3 leaves: the last one still present (p2) becomes current, with no avatar (not base64).
  proto::Msg left = msg("operator_disconnected");
  left.peerId = "p3";
  c->send(left);
  ASSERT_TRUE(eventually([&] { return h.agent->Snapshot().Status == "Подключён: Борис"; }));
  left.peerId = "p2";
  left.operatorName = "Борис";
  c->send(left);
  ASSERT_TRUE(eventually([&] { return h.agent->Snapshot().Status == "Подключён: Анна"; }));
  EXPECT_EQ(h.agent->Snapshot().OperatorAvatar, std::string("\xFF\xD8\xFF\xE0rest", 8));
  // The last one leaving by peer id keeps the name shown; "all gone" returns to waiting.
  left.peerId = "p1";
  left.operatorName = "Анна";
  c->send(left);
  c->send(msg("frame_ack"));
  ASSERT_TRUE(eventually([&] {
    auto f = h.feedTexts();
    return !f.empty() && f.back() == "Специалист отключился: Анна";
  }));
  EXPECT_EQ(h.agent->Snapshot().Status, "Подключён: Анна");
  c->send(msg("operator_disconnected"));
  ASSERT_TRUE(eventually([&] { return h.feedTexts().back() == "Специалист отключился"; }));
  s = h.agent->Snapshot();
  EXPECT_EQ(s.Status, "Ожидание подключения");
  EXPECT_EQ(s.OperatorConnectedAt, WallTime{});
  EXPECT_EQ(h.feedTexts().back(), "Специалист отключился");
}

TEST(Session, ReconnectForgetsOperatorsSoAReusedPeerIdIsAnnouncedAgain) {
  Harness h;
  auto c = h.openWithCode();
  proto::Msg join = msg("operator_joined");
  join.peerId = "p1";
  join.operatorName = "Анна";
  c->send(join);
  ASSERT_TRUE(eventually([&] { return h.agent->Snapshot().Kind == kOperatorConnected; }));
  h.agent->CloseAccess();
  auto c2 = h.connect();
  h.agent->OpenAccess();
  c2->send(join);
  EXPECT_TRUE(eventually([&] {
    auto f = h.feedTexts();
    return std::count(f.begin(), f.end(), "Подключился специалист: Анна") == 2;
  }));
}

TEST(Session, OperatorTextCannotForgeLines) {
  Harness h;
  auto c = h.openWithCode();
  proto::Msg join = msg("operator_joined");
  join.peerId = "p1";
  join.operatorName = std::string("Анна\n2026-01-01 00:00:00 | выдан код\0X", 40);
  c->send(join);
  ASSERT_TRUE(eventually([&] { return h.agent->Snapshot().Kind == kOperatorConnected; }));
  for (const auto& l : h.auditLines()) {
    EXPECT_EQ(l.find('\n'), std::string::npos);
    EXPECT_EQ(l.find('\0'), std::string::npos);
  }
  EXPECT_EQ(h.agent->Snapshot().OperatorName.find('\n'), std::string::npos);
}

TEST(Session, SessionMessagesAreAnswered) {
  Harness h;
  auto c = h.openWithCode();
  struct Case {
    proto::Msg m;
    bool ok;
    std::string error;
    int64_t exitCode;
  };
  proto::Msg unknownNoId = msg("reboot_now");
  std::vector<Case> cases = {
      {msg("cancel", "c1"), true, "", 0},
      {msg("stream_ctrl", "s1"), true, "", 0},  // without streamActive: nothing happens, still ok
      {msg("control_lock", "l1"), true, "", 0},
      {msg("frobnicate", "u1"), false, "неизвестная команда \"frobnicate\"", -1},
  };
  for (auto& cs : cases) c->send(cs.m);
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.m.type);
    auto r = c->reply(cs.m.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "result");
    EXPECT_EQ(r->ok, cs.ok);
    EXPECT_EQ(r->error, cs.error);
    EXPECT_EQ(r->exitCode, cs.exitCode);
  }
  // A command without an id still gets its one result, without an id.
  c->send(unknownNoId);
  EXPECT_TRUE(c->waitFor([](const std::vector<proto::Msg>& w) {
    return std::any_of(w.begin(), w.end(), [](const proto::Msg& m) {
      return m.id.empty() && m.type == "result" && m.error == "неизвестная команда \"reboot_now\"";
    });
  }));
  // A WebRTC offer is answered as a machine without WebRTC does, and audited.
  proto::Msg offer = msg("webrtc_offer", "w1");
  offer.peerId = "p1";
  c->send(offer);
  auto r = c->reply("w1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "webrtc_answer");
  EXPECT_EQ(r->peerId, "p1");
  EXPECT_EQ(r->error, "WebRTC-видео не поддерживается на этом компьютере");
  EXPECT_TRUE(h.audited("webrtc: отказ: WebRTC-видео не поддерживается на этом компьютере"));
}

TEST(Session, UndecodableMessagesAreIgnored) {
  Harness h;
  auto c = h.openWithCode();
  for (std::string bad : {"", "{", "[]", "{\"type\":\"status\",\"x\":\"text\",\"id\":\"a\"}", "\xff\xfe"}) c->sendRaw(bad);
  c->send(msg("cancel", "after"));
  ASSERT_TRUE(c->reply("after"));
  for (const auto& m : c->written()) EXPECT_EQ(m.id, "after");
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
  std::shared_ptr<FakeConn> c;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  bool released = false;
};

TEST(Session, MovesCoalesceWhileTheWorkerIsBusy) {
  HeldWorker w;
  Harness& h = w.h;
  auto& c = w.c;
  for (int i = 0; i < 10; ++i) {
    auto m = inputMsg("mouse_move", "m" + std::to_string(i));
    m.x = i / 10.0;
    c->send(m);
  }
  for (int i = 0; i < 9; ++i) {
    auto r = c->reply("m" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->ok);
  }
  w.release();
  ASSERT_TRUE(c->reply("m9"));
  auto injected = h.injected();
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[1].id, "m9");
}

TEST(Session, InputRunsInArrivalOrder) {
  HeldWorker w;
  Harness& h = w.h;
  auto& c = w.c;
  // down A, drag B, drag C (coalesces with B), key D, move E, up F: order of execution is
  // down, C, D, E, up — no move overtakes the input that arrived before it.
  for (auto [action, id] : std::vector<std::pair<std::string, std::string>>{{"mouse_down", "A"},
                                                                           {"mouse_drag", "B"},
                                                                           {"mouse_drag", "C"},
                                                                           {"key", "D"},
                                                                           {"mouse_move", "E"},
                                                                           {"mouse_up", "F"}}) {
    c->send(inputMsg(action, id));
  }
  c->send(msg("cancel", "sync"));  // handled after everything above is queued
  ASSERT_TRUE(c->reply("sync"));
  w.release();
  ASSERT_TRUE(h.waitInjected(6));
  std::string order;
  for (const auto& m : h.injected()) order += m.id == "busy" ? "" : m.id;
  EXPECT_EQ(order, "ACDEF");
  EXPECT_TRUE(c->reply("B")->ok);
}

TEST(Session, QueueOverflowRefusesAllButButtonReleases) {
  HeldWorker w;
  Harness& h = w.h;
  auto& c = w.c;
  for (int i = 0; i < 64; ++i) c->send(inputMsg("click", "q" + std::to_string(i)));
  c->send(inputMsg("click", "over"));
  c->send(inputMsg("mouse_up", "up"));
  auto r = c->reply("over");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "очередь ввода переполнена");
  EXPECT_EQ(r->exitCode, 0);
  w.release();
  auto up = c->reply("up");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->ok);
  EXPECT_TRUE(h.waitInjected(66));
}

TEST(Session, QueuedInputIsCheckedAgainstTheLockWhenItRuns) {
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

TEST(Session, InputFailuresAndHeldButtons) {
  Harness h;
  auto c = h.openWithCode();
  h.setInput([](const proto::Msg& m) -> base::Status {
    if (m.action == "boom") return base::fail("неизвестное действие");
    return {};
  });
  auto down = inputMsg("mouse_down", "d");
  down.button = "right";
  c->send(down);
  c->send(inputMsg("mouse_down", "d2"));  // left by default
  c->send(inputMsg("boom", "b"));
  auto b = c->reply("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->error, "неизвестное действие");
  EXPECT_EQ(b->exitCode, -1);
  // One operator leaving releases what is held, without answers.
  proto::Msg left = msg("operator_disconnected");
  left.peerId = "p1";
  c->send(left);
  ASSERT_TRUE(h.waitInjected(5));
  std::set<std::string> released;
  for (const auto& m : h.injected()) {
    if (m.action == "mouse_up") released.insert(m.button);
  }
  EXPECT_EQ(released, (std::set<std::string>{"left", "right"}));
}

TEST(Session, KeepalivePingsEvery25Seconds) {
  Harness h;
  auto c = h.openWithCode();
  EXPECT_EQ(c->pings(), 0);
  for (int i = 1; i <= 3; ++i) {
    // Run parks in no wait while serving; the keepalive task is the one sleeper.
    ASSERT_TRUE(h.clock.awaitSleepers(1));
    h.clock.advance(24s);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(c->pings(), i - 1);
    h.clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return c->pings() == i; }));
  }
}

}  // namespace
}  // namespace agent::testing
