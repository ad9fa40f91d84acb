#include <gtest/gtest.h>

#include "internal/agent/harness.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

bool awaitWait(Harness& h, base::Duration d, size_t count = 1) {
  return eventually([&] {
    auto w = h.clock.waits();
    return h.clock.sleepers() >= 1 && size_t(std::count(w.begin(), w.end(), d)) >= count;
  });
}

TEST(Agent, StartsClosedAndDoesNotDial) {
  Harness h;
  auto s = h.agent->Snapshot();
  EXPECT_EQ(s.Kind, kClosed);
  EXPECT_EQ(s.Status, "Доступ закрыт");
  EXPECT_FALSE(s.ScreenEnabled);
  EXPECT_FALSE(s.InputEnabled);
  // The first dial comes with opening, never before it.
  h.agent->OpenAccess();
  ASSERT_TRUE(eventually([&] { return h.dialedURLs().size() == 1; }));
  EXPECT_EQ(h.dialsWhileClosed(), 0);
}

TEST(Agent, OpenAndCloseAreIdempotent) {
  Harness h;
  auto c = h.connect();
  h.agent->OpenAccess();
  h.agent->OpenAccess();
  ASSERT_TRUE(eventually([&] { return h.dialedURLs().size() == 1; }));
  auto s = h.agent->Snapshot();
  EXPECT_TRUE(s.ScreenEnabled && s.InputEnabled);
  h.agent->CloseAccess();
  h.agent->CloseAccess();
  EXPECT_TRUE(eventually([&] { return c->closed(); }));
  h.agent->Shutdown("стоп");
  h.agent->OpenAccess();
  h.agent->CloseAccess();
  auto feed = h.feedTexts();
  EXPECT_EQ(feed, (std::vector<std::string>{"Доступ открыт — получение нового кода…", "Доступ закрыт пользователем"}));
  EXPECT_TRUE(h.audited("==== Сессия завершена: стоп"));
  s = h.agent->Snapshot();
  EXPECT_EQ(s.Kind, kClosed);
  EXPECT_FALSE(s.InputEnabled);
}

TEST(Agent, DialFailureRetriesAfterFiveSecondsWithoutLeakingTheQuery) {
  Harness h("wss://relay.test/support-relay/agent?token=abc");
  h.nextDial(base::fail("dial tcp relay.test:443 (wss://relay.test/support-relay/agent?token=abc): connection refused"));
  h.agent->OpenAccess();
  ASSERT_TRUE(awaitWait(h, 5s));
  auto s = h.agent->Snapshot();
  EXPECT_EQ(s.Kind, kConnecting);
  EXPECT_EQ(s.Status, "Нет связи с сервером поддержки, повторяем…");
  EXPECT_TRUE(h.audited("ошибка подключения к relay: dial tcp relay.test:443 (wss://relay.test/support-relay/agent?… "
                        "connection refused"));
  // Parked for exactly 5 s of the clock, which alone can end that wait: no redial before it.
  EXPECT_EQ(h.clock.sleepers(), 1);
  EXPECT_EQ(h.clock.waits(), std::vector<base::Duration>{5s});
  EXPECT_EQ(h.dialedURLs().size(), 1u);
  h.clock.advance(5s);
  EXPECT_TRUE(eventually([&] { return h.dialedURLs().size() == 2; }));
}

TEST(Agent, ElevationParametersGoOnTheFirstDialOnly) {
  Harness h("ws://relay.test/support-relay/agent?z=1&a=b+c");
  h.nextDial(base::fail("refused"));
  h.agent->StartElevated(" 123456 ", " sec ret ");
  ASSERT_TRUE(awaitWait(h, 5s));
  h.clock.advance(5s);
  ASSERT_TRUE(eventually([&] { return h.dialedURLs().size() == 2; }));
  auto urls = h.dialedURLs();
  EXPECT_EQ(urls[0], "ws://relay.test/support-relay/agent?a=b+c&elevate_code=123456&elevate_secret=sec+ret&z=1");
  EXPECT_EQ(urls[1], "ws://relay.test/support-relay/agent?z=1&a=b+c");
  for (const auto& l : h.auditLines()) EXPECT_EQ(l.find("sec"), std::string::npos) << l;
}

TEST(Agent, CloseDuringDialCancelsItAndParks) {
  Harness h;
  h.agent->OpenAccess();
  ASSERT_TRUE(eventually([&] { return h.dialedURLs().size() == 1; }));
  h.agent->CloseAccess();  // the pending dial sees its context cancelled
  std::this_thread::sleep_for(20ms);
  auto s = h.agent->Snapshot();
  EXPECT_EQ(s.Kind, kClosed);
  EXPECT_EQ(s.Status, "Доступ закрыт");
  for (auto w : h.clock.waits()) EXPECT_NE(w, 5s);
  for (const auto& l : h.auditLines()) EXPECT_EQ(l.find("ошибка подключения"), std::string::npos);
}

TEST(Agent, DroppedConnectionRedialsAfterTwoSeconds) {
  Harness h;
  auto c = h.openWithCode();
  proto::Msg join = msg("operator_joined");
  join.peerId = "p1";
  join.operatorName = "Анна";
  c->send(join);
  ASSERT_TRUE(eventually([&] { return h.agent->Snapshot().Kind == kOperatorConnected; }));
  const int releasesBefore = h.modifierReleases();
  c->drop();
  ASSERT_TRUE(awaitWait(h, 2s));
  auto s = h.agent->Snapshot();
  EXPECT_EQ(s.Code, "");
  EXPECT_EQ(s.OperatorName, "");
  EXPECT_EQ(s.OperatorConnectedAt, WallTime{});
  EXPECT_EQ(h.feedTexts().back(), "Связь с сервером прервалась, переподключаемся");
  EXPECT_GT(h.modifierReleases(), releasesBefore);
  auto c2 = h.connect();
  h.clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return h.dialedURLs().size() == 2; }));
  EXPECT_TRUE(eventually([&] { return h.agent->Snapshot().Status == "Подключение к серверу поддержки…"; }));
}

TEST(Agent, ReopeningStartsAFreshPeriod) {
  Harness h;
  auto c = h.openWithCode();
  auto ctx1 = h.agent->getSessionCtx();
  auto started1 = h.agent->Snapshot().Started;
  h.agent->CloseAccess();
  EXPECT_TRUE(ctx1->done());
  EXPECT_TRUE(h.agent->getSessionCtx()->done());  // work started while closed ends at once
  std::this_thread::sleep_for(2ms);
  h.connect();
  h.agent->OpenAccess();
  auto s = h.agent->Snapshot();
  EXPECT_EQ(s.Code, "");
  EXPECT_GT(s.Started, started1);
  EXPECT_FALSE(h.agent->getSessionCtx()->done());
}

TEST(Agent, ShutdownEndsRunFromEveryState) {
  for (int state = 0; state < 3; ++state) {
    SCOPED_TRACE(state);
    Harness h;
    if (state == 1) h.agent->OpenAccess();      // dialing
    if (state == 2) h.openWithCode();           // serving
    h.agent->Shutdown("клиент закрыл программу");
    EXPECT_TRUE(h.runEnds());
  }
}

TEST(Agent, SnapshotsSeeWholeFeeds) {
  Harness h;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) h.agent->AddFeedDetailed("строка " + std::to_string(i), "подробно " + std::to_string(i));
  });
  for (int i = 0; i < 2000; ++i) {
    auto s = h.agent->Snapshot();
    ASSERT_LE(s.Feed.size(), kFeedLimit);
    for (const auto& e : s.Feed) ASSERT_EQ(e->Text.substr(0, 12), "строка");
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace agent::testing
