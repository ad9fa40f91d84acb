#include <gtest/gtest.h>

#include <algorithm>

#include "internal/agent/harness.h"
#include "internal/base/text.h"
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

proto::Msg annaJoins() {
  proto::Msg join = msg("operator_joined");
  join.peerId = "p1";
  join.operatorName = "Анна";
  return join;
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
  const proto::Msg join = annaJoins();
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
  for (const auto& m : c->written()) {
    if (m.type != "permissions") {
      EXPECT_EQ(m.id, "after");
    }
  }
}

TEST(Session, KeepalivePingsEvery25Seconds) {
  Harness h;
  auto c = h.openWithCode();
  EXPECT_EQ(c->pings(), 0);
  for (int i = 1; i <= 3; ++i) {
    // Run parks in no wait while serving; the keepalive task is the one sleeper.
    ASSERT_TRUE(h.clock.awaitSleepers(1));
    // Parked for 25 s of the clock, which alone can end that wait: no ping before it.
    EXPECT_EQ(h.clock.waits(), std::vector<base::Duration>(i, 25s));
    EXPECT_EQ(c->pings(), i - 1);
    h.clock.advance(25s);
    ASSERT_TRUE(eventually([&] { return c->pings() == i; }));
    // The relay answers, as a live one does: it never falls silent for long.
    const std::string id = "alive" + std::to_string(i);
    c->send(msg("cancel", id));
    ASSERT_TRUE(c->reply(id));
  }
}

// Advances the clock and waits until the keepalive, the one sleeper, has parked again.
void step(Harness& h, base::Duration d) {
  const size_t before = h.clock.waits().size();
  h.clock.advance(d);
  ASSERT_TRUE(eventually([&] { return h.clock.sleepers() == 1 && h.clock.waits().size() > before; }));
}

TEST(Session, ASilentRelayIsDroppedAfter60SecondsAndRedialed) {
  Harness h;
  auto c = h.openWithCode();
  c->send(annaJoins());
  ASSERT_TRUE(eventually([&] { return h.agent->Snapshot().Kind == kOperatorConnected; }));

  // Nothing more is read. At 59 s the keepalive has looked, kept the connection and parks for
  // the last second (the watch parks beside it for its own 1.2 s).
  const size_t before = h.clock.waits().size();
  h.clock.advance(59s);
  ASSERT_TRUE(eventually([&] {
    auto w = h.clock.waits();
    return std::find(w.begin() + before, w.end(), 1s) != w.end();
  }));
  EXPECT_FALSE(c->closed());
  EXPECT_EQ(h.agent->Snapshot().Kind, kOperatorConnected);

  h.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return c->closed(); }));
  ASSERT_TRUE(eventually([&] {
    auto f = h.feedTexts();
    return !f.empty() && f.back() == "Связь с сервером прервалась, переподключаемся";
  }));
  EXPECT_TRUE(h.agent->Snapshot().OperatorName.empty());
  EXPECT_EQ(h.agent->Snapshot().Kind, kConnecting);  // during the pause too, not only once it redials
  ASSERT_TRUE(awaitWait(h, 2s));
  h.clock.advance(2s);
  EXPECT_TRUE(eventually([&] { return h.dialedURLs().size() == 2; }));
  EXPECT_EQ(h.agent->Snapshot().Kind, kConnecting);
}

TEST(Session, EveryMessageReadRestartsTheSilenceLimit) {
  Harness h;
  auto c = h.openWithCode();  // hello read at 0 s
  ASSERT_TRUE(h.clock.awaitSleepers(1));
  step(h, 25s);
  step(h, 25s);
  c->send(msg("cancel", "k"));  // read at 50 s: the limit is 110 s now
  ASSERT_TRUE(c->reply("k"));
  step(h, 10s);
  EXPECT_FALSE(c->closed()) << "closed at the limit of the earlier read";
  step(h, 15s);
  step(h, 25s);
  // 100 s, the fourth ping sent: parked until 110 s, which only the clock can end.
  EXPECT_EQ(h.clock.waits().back(), 10s);
  EXPECT_EQ(c->pings(), 4);
  h.clock.advance(9s);
  EXPECT_FALSE(c->closed());
  h.clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return c->closed(); }));
}

// An operator's status is a message from that operator in the window; the user's answer goes
// to the relay as "chat", cleaned and capped, and into the audit log; with nobody there it is
// refused.
TEST(Session, TheUserAnswersTheOperator) {
  Harness h;
  auto c = h.openWithCode();
  EXPECT_FALSE(h.agent->SendChat("алло").has_value());  // nobody to answer yet
  proto::Msg joined = msg("operator_joined");
  joined.peerId = "p1";
  joined.operatorName = "Иван";
  c->send(joined);
  proto::Msg status = msg("status", "p1:s");
  status.peerId = "p1";
  status.text = "Перезагрузите, пожалуйста, компьютер";
  c->send(status);
  ASSERT_TRUE(c->reply("p1:s"));
  auto chat = h.agent->Snapshot().Chat;
  ASSERT_EQ(chat.size(), 1u);
  EXPECT_EQ(chat[0]->From, "Иван");
  EXPECT_EQ(chat[0]->Text, "Перезагрузите, пожалуйста, компьютер");
  EXPECT_FALSE(chat[0]->FromUser);
  // The feed keeps its own line for it.
  EXPECT_EQ(h.feedTexts().back(), "Перезагрузите, пожалуйста, компьютер");

  struct Case {
    std::string typed, sent;
  } cases[] = {
      {"  Хорошо,\x01 сейчас\n  ", "Хорошо, сейчас"},
      {std::string(2100, 'a'), std::string(2000, 'a')},
      {std::string(1999, 'a') + "ЖЖ", std::string(1999, 'a') + "Ж"},  // characters, not bytes
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(h.agent->SendChat(tc.typed).has_value());
    ASSERT_TRUE(c->waitFor([&](const std::vector<proto::Msg>& w) {
      return std::any_of(w.begin(), w.end(), [&](const proto::Msg& m) { return m.type == "chat" && m.text == tc.sent; });
    })) << tc.sent.size();
    EXPECT_TRUE(h.audited("chat: пользователь: " + base::quote(tc.sent)));
    EXPECT_EQ(h.agent->Snapshot().Chat.back()->Text, tc.sent);
    EXPECT_TRUE(h.agent->Snapshot().Chat.back()->FromUser);
  }
  EXPECT_FALSE(h.agent->SendChat(" \t\x02 ").has_value());  // nothing left to send
}

}  // namespace
}  // namespace agent::testing
