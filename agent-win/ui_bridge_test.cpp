#include "agent-win/ui_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <optional>

#include "internal/platform/api/window.h"
#include "internal/agent/harness.h"
#include "internal/proto/base64.h"

namespace agentwin {
namespace {

using agent::testing::eventually;
using namespace std::chrono_literals;

// The stop signals go to the bridge's watch thread only: blocked before any thread exists.
const bool kSignalsBlocked = (blockStopSignals(), true);

agent::EventPtr event(int h, int m, int s, std::string text, std::string detail = {}) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 4;
  tm.tm_mday = 17;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  return std::make_shared<const agent::Event>(agent::Event{at, std::move(text), std::move(detail)});
}

TEST(FeedTexts, Lines) {
  struct Case {
    const char* name;
    std::vector<agent::EventPtr> feed;
    std::string normal, detailed;
  } cases[] = {
      {"empty", {}, "", ""},
      {"one event, no detail, no trailing line feed",
       {event(9, 5, 7, "Доступ открыт")},
       "[09:05:07] Доступ открыт",
       "[09:05:07] Доступ открыт"},
      {"detail replaces the text in the detailed mode",
       {event(23, 59, 59, "Команда", "ls -la"), event(0, 0, 0, "Ещё")},
       "[23:59:59] Команда\n[00:00:00] Ещё",
       "[23:59:59] ls -la\n[00:00:00] Ещё"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [normal, detailed] = feedTexts(c.feed);
    EXPECT_EQ(normal, c.normal);
    EXPECT_EQ(detailed, c.detailed);
  }
}

TEST(Push, ConnectedAtOnlyWhileAnOperatorIsConnected) {
  const auto at = std::chrono::system_clock::from_time_t(1700000000);
  struct Case {
    int kind;
    agent::WallTime at;
    int64_t want;
  } cases[] = {{2, at, 1700000000}, {2, {}, 0}, {1, at, 0}, {3, at, 0}, {0, {}, 0}};
  for (const auto& c : cases) {
    agent::AgentSnapshot s;
    s.Kind = c.kind;
    s.OperatorConnectedAt = c.at;
    EXPECT_EQ(connectedAtFor(s), c.want) << c.kind;
  }
}

// The window's side, recorded.
class FakeUI {
 public:
  struct Update {
    std::string code;
    int kind;
    std::string status, normal, detailed;
  };

  UIOps ops() {
    UIOps u;
    u.setVersion = [this](const char* v) { record([&] { versions.emplace_back(v); }); };
    u.setLogo = [this](const void*, int32_t n) { record([&] { logoSizes.push_back(n); }); };
    u.setAvatar = [this](const void* p, int32_t n) {
      record([&] {
        avatars.push_back(p ? std::optional<std::string>(std::string(static_cast<const char*>(p), n))
                            : std::nullopt);
        if (!p) {
          EXPECT_EQ(n, 0);
        }
      });
    };
    u.setConnectedAt = [this](int64_t t) { record([&] { connectedAt.push_back(t); }); };
    u.update = [this](const char* code, int32_t kind, const char* status, const char* normal,
                      const char* detailed) {
      record([&] { updates.push_back({code, kind, status, normal, detailed}); });
    };
    u.setUpdateBtn = [this](const char* title, int32_t style, int enabled) {
      record([&] { buttons.push_back({title, style, enabled != 0}); });
    };
    u.requestRefresh = [this] {
      std::function<void()> f;
      record([&] {
        ++requests;
        f = onRequest;
      });
      if (f) f();
    };
    u.run = [] {};
    u.stop = [this] { record([&] { ++stops; }); };
    return u;
  }

  template <class F>
  auto read(F f) {
    std::lock_guard g(mu);
    return f();
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, pred);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> versions;
  std::vector<int32_t> logoSizes;
  std::vector<std::optional<std::string>> avatars;
  std::vector<int64_t> connectedAt;
  std::vector<Update> updates;
  std::vector<UpdateButton> buttons;
  int requests = 0, stops = 0;
  std::function<void()> onRequest;  // set before the bridge starts

 private:
  template <class F>
  void record(F f) {
    {
      std::lock_guard g(mu);
      f();
    }
    cv.notify_all();
  }
};

// The updater: the n-th call gets the n-th answer the test gives, waiting for it.
class FakeUpdater {
 public:
  UpdateOps ops() {
    UpdateOps u;
    u.check = [this](const base::Ctx& ctx) -> base::Result<updater::CheckResult> {
      std::unique_lock lk(mu_);
      const size_t call = checks_++;
      limits_.push_back(*ctx->deadline() - base::SteadyClock::now());
      cv_.notify_all();
      cv_.wait(lk, [&] { return checkResults_.size() > call || ctx->done(); });
      if (checkResults_.size() <= call) return base::fail(*ctx->err());
      return checkResults_[call];
    };
    u.apply = [this](const base::Ctx& ctx, const updater::Manifest& m) -> base::Status {
      std::unique_lock lk(mu_);
      const size_t call = applied_.size();
      applied_.push_back(m.Version);
      limits_.push_back(*ctx->deadline() - base::SteadyClock::now());
      cv_.notify_all();
      cv_.wait(lk, [&] { return applyResults_.size() > call || ctx->done(); });
      if (applyResults_.size() <= call) return base::fail(*ctx->err());
      return applyResults_[call];
    };
    return u;
  }
  void answerCheck(base::Result<updater::CheckResult> r) {
    push([&] { checkResults_.push_back(std::move(r)); });
  }
  void answerApply(base::Status s) {
    push([&] { applyResults_.push_back(std::move(s)); });
  }
  static updater::CheckResult found(std::string version, bool newer = true) {
    updater::CheckResult r;
    r.manifest.Version = std::move(version);
    r.newer = newer;
    return r;
  }
  bool waitChecks(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return checks_ >= static_cast<size_t>(n); });
  }
  size_t checks() {
    std::lock_guard g(mu_);
    return checks_;
  }
  std::vector<std::string> applied() {
    std::lock_guard g(mu_);
    return applied_;
  }
  std::vector<base::Duration> limits() {
    std::lock_guard g(mu_);
    return limits_;
  }

 private:
  template <class F>
  void push(F f) {
    {
      std::lock_guard g(mu_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Result<updater::CheckResult>> checkResults_;
  std::vector<base::Status> applyResults_;
  size_t checks_ = 0;
  std::vector<std::string> applied_;
  std::vector<base::Duration> limits_;
};

class BridgeTest : public ::testing::Test {
 protected:
  // Every refresh request is answered at once on the asking thread, so each button state the
  // flow passes through reaches the window; the lock stands in for the one GUI thread.
  void start(bool watchSignals = false) {
    ui.onRequest = [this] { refresh(); };
    BridgeConfig c;
    c.version = "v1.0.0";
    c.logo = logo;
    c.watchSignals = watchSignals;
    c.clock = &clock;
    bridge = std::make_unique<Bridge>(*h.agent, ui.ops(), updates.ops(), c);
    {
      std::lock_guard g(guiMu);
      attached = true;
    }
    bridge->start();
  }
  void TearDown() override { stopBridge(); }
  void refresh() {
    std::lock_guard g(guiMu);
    if (attached) bridge->refresh();
  }
  // Agent threads may still notify while the bridge goes (their hook outlives it): like the
  // real GUI thread, the stand-in stops refreshing first.
  void stopBridge() {
    {
      std::lock_guard g(guiMu);
      attached = false;
    }
    bridge.reset();
  }

  std::vector<UpdateButton> buttons() {
    return ui.read([&] { return ui.buttons; });
  }
  bool waitButtons(size_t n) {
    return ui.waitFor([&] { return ui.buttons.size() >= n; });
  }
  bool hasFeed(const std::string& text) {
    return eventually([&] {
      auto f = h.feedTexts();
      return std::find(f.begin(), f.end(), text) != f.end();
    });
  }

  const std::vector<unsigned char> logo{0x89, 'P', 'N', 'G'};
  base::FakeClock clock;
  FakeUI ui;
  FakeUpdater updates;
  std::mutex guiMu;
  bool attached = false;  // guarded by guiMu
  std::unique_ptr<Bridge> bridge;
  // Last: its agent's threads end first, while the fakes they may still notify exist.
  agent::testing::Harness h;
};

const UpdateButton kPlain{"Проверить обновления", 0, true};
const UpdateButton kChecking{"Проверка обновлений…", 2, false};

TEST_F(BridgeTest, StartSendsVersionLogoAndTheCurrentState) {
  start();
  ui.read([&] {
    EXPECT_THAT(ui.versions, ::testing::ElementsAre("v1.0.0"));
    EXPECT_THAT(ui.logoSizes, ::testing::ElementsAre(4));
    EXPECT_THAT(ui.avatars, ::testing::ElementsAre(std::nullopt));
    EXPECT_THAT(ui.connectedAt, ::testing::ElementsAre(0));
    EXPECT_TRUE(ui.buttons.empty());  // the window starts with its own "Проверить обновления"
    EXPECT_EQ(ui.updates.size(), 1u);
    EXPECT_EQ(ui.updates.back().kind, 3);
    EXPECT_EQ(ui.updates.back().status, "Доступ закрыт");
    return 0;
  });
}

TEST_F(BridgeTest, PushesCodeOperatorAvatarAndClearsThemOnClose) {
  start();
  auto conn = h.openWithCode("654321");
  ASSERT_TRUE(ui.waitFor([&] { return !ui.updates.empty() && ui.updates.back().code == "654321"; }));
  ui.read([&] {
    EXPECT_EQ(ui.updates.back().kind, 1);
    EXPECT_THAT(ui.updates.back().normal, ::testing::HasSubstr("] Доступ открыт — получение нового кода…"));
    return 0;
  });

  const std::string jpeg = "\xFF\xD8\xFF\xE0 not really a picture";
  proto::Msg joined;
  joined.type = "operator_joined";
  joined.peerId = "p1";
  joined.operatorName = "Анна";
  joined.operatorAvatar = proto::encodeBase64(jpeg);
  conn->send(joined);
  ASSERT_TRUE(ui.waitFor([&] { return !ui.updates.empty() && ui.updates.back().kind == 2; }));
  const int64_t now = std::time(nullptr);
  ui.read([&] {
    EXPECT_EQ(ui.avatars.back(), jpeg);
    EXPECT_NEAR(static_cast<double>(ui.connectedAt.back()), static_cast<double>(now), 5);
    return 0;
  });

  // An unchanged push does not send the avatar again.
  const size_t avatarsBefore = ui.read([&] { return ui.avatars.size(); });
  refresh();
  EXPECT_EQ(ui.read([&] { return ui.avatars.size(); }), avatarsBefore);

  h.agent->CloseAccess();
  ASSERT_TRUE(ui.waitFor([&] { return !ui.updates.empty() && ui.updates.back().kind == 3; }));
  ui.read([&] {
    EXPECT_EQ(ui.avatars.back(), std::nullopt);  // null and 0 clear the shown avatar
    EXPECT_EQ(ui.connectedAt.back(), 0);
    EXPECT_EQ(ui.updates.back().code, "");
    return 0;
  });
}

// Notifications from many threads: the window only ever moves forward and ends on the
// latest state; requests are coalesced to one outstanding refresh.
TEST_F(BridgeTest, RefreshesNeverGoBackAndEndOnTheLatestState) {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = false, done = false;
  int refreshes = 0;
  ui.onRequest = [&] {
    {
      std::lock_guard g(mu);
      wanted = true;
    }
    cv.notify_all();
  };
  BridgeConfig c;
  c.clock = &clock;
  bridge = std::make_unique<Bridge>(*h.agent, ui.ops(), updates.ops(), c);
  bridge->start();
  std::thread gui([&] {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return wanted || done; });
      if (!wanted) return;
      wanted = false;
      lk.unlock();
      bridge->refresh();
      lk.lock();
      ++refreshes;
    }
  });

  const size_t before = h.agent->Snapshot().Feed.size();
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) h.agent->AddFeed(fmt::format("t{} e{}", t, i));
    });
  }
  for (auto& w : writers) w.join();
  const auto final = feedTexts(h.agent->Snapshot().Feed);
  EXPECT_TRUE(ui.waitFor([&] { return !ui.updates.empty() && ui.updates.back().normal == final.first; }));
  {
    std::lock_guard g(mu);
    done = true;
  }
  cv.notify_all();
  gui.join();

  ui.read([&] {
    size_t lines = 0;
    for (const auto& u : ui.updates) {
      const size_t n = u.normal.empty() ? 0 : std::count(u.normal.begin(), u.normal.end(), '\n') + 1;
      EXPECT_GE(n, lines) << "an older feed was shown after a newer one";
      lines = n;
    }
    EXPECT_EQ(lines, before + kThreads * kEach);
    EXPECT_LE(ui.requests, refreshes + 1);
    return 0;
  });
}

TEST_F(BridgeTest, ToggleAccessAndCallbacksWithoutABridge) {
  EXPECT_EQ(windowCallbacks().onToggleAccess(), 0);
  windowCallbacks().onCheckUpdate();  // nothing to start
  windowCallbacks().onRefresh();
  start();
  EXPECT_EQ(windowCallbacks().onToggleAccess(), 1);
  EXPECT_FALSE(h.agent->isPaused());
  EXPECT_EQ(windowCallbacks().onToggleAccess(), 0);
  EXPECT_TRUE(h.agent->isPaused());
  stopBridge();
  EXPECT_EQ(windowCallbacks().onToggleAccess(), 0);
  EXPECT_TRUE(h.agent->isPaused());
}

TEST_F(BridgeTest, FlowNothingNewer) {
  start();
  updates.answerCheck(FakeUpdater::found("1.0.0", false));
  windowCallbacks().onCheckUpdate();
  ASSERT_TRUE(waitButtons(2));
  EXPECT_THAT(buttons(), ::testing::ElementsAre(kChecking, kPlain));
  EXPECT_TRUE(hasFeed("Проверка обновлений…"));
  EXPECT_TRUE(hasFeed("Установлена последняя версия (1.0.0)"));
  EXPECT_TRUE(updates.applied().empty());
  EXPECT_NEAR(std::chrono::duration<double>(updates.limits().at(0)).count(), 20, 1);
}

TEST_F(BridgeTest, FlowInstallFailsThenSucceeds) {
  start();
  updates.answerCheck(FakeUpdater::found("2.0.0"));
  updates.answerApply(base::fail("подпись не сходится"));
  windowCallbacks().onCheckUpdate();
  ASSERT_TRUE(waitButtons(3));
  const UpdateButton installing{"Обновляю до 2.0.0…", 2, false}, offer{"Обновить до 2.0.0", 1, true};
  EXPECT_THAT(buttons(), ::testing::ElementsAre(kChecking, installing, offer));
  EXPECT_TRUE(hasFeed("Найдена версия 2.0.0 — скачиваю и обновляю…"));
  EXPECT_TRUE(hasFeed("Ошибка обновления: подпись не сходится"));
  EXPECT_NEAR(std::chrono::duration<double>(updates.limits().at(1)).count(), 180, 1);

  // Pressed again: the whole flow, and this time the window closes 300 ms after success.
  updates.answerCheck(FakeUpdater::found("2.0.0"));
  updates.answerApply({});
  windowCallbacks().onCheckUpdate();
  EXPECT_TRUE(hasFeed("Обновление установлено — перезапускаю приложение…"));
  ASSERT_TRUE(clock.awaitSleepers(2));  // the start-up check's wait and the restart delay
  EXPECT_EQ(ui.read([&] { return ui.stops; }), 0);
  clock.advance(299ms);
  EXPECT_EQ(ui.read([&] { return ui.stops; }), 0);
  clock.advance(1ms);
  EXPECT_TRUE(ui.waitFor([&] { return ui.stops == 1; }));
  EXPECT_THAT(updates.applied(), ::testing::ElementsAre("2.0.0", "2.0.0"));
  EXPECT_EQ(buttons().size(), 5u);  // success leaves the button as it is
}

TEST_F(BridgeTest, FailedCheckRestoresTheOfferedVersionUntilNothingNewerClearsIt) {
  start();
  // The start-up check runs 2 s after start and offers 3.1.
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(updates.checks(), 0u);
  clock.advance(1999ms);
  EXPECT_EQ(updates.checks(), 0u);
  updates.answerCheck(FakeUpdater::found("3.1"));
  clock.advance(1ms);
  ASSERT_TRUE(waitButtons(1));
  const UpdateButton offer{"Обновить до 3.1", 1, true};
  EXPECT_EQ(buttons().back(), offer);
  EXPECT_TRUE(hasFeed("Доступно обновление 3.1 — нажмите «Обновить»"));
  EXPECT_NEAR(std::chrono::duration<double>(updates.limits().at(0)).count(), 15, 1);

  updates.answerCheck(base::fail("нет связи"));
  windowCallbacks().onCheckUpdate();
  ASSERT_TRUE(waitButtons(3));
  EXPECT_EQ(buttons()[1], kChecking);
  EXPECT_EQ(buttons()[2], offer);
  EXPECT_TRUE(hasFeed("Не удалось проверить обновления: нет связи"));

  updates.answerCheck(FakeUpdater::found("1.0.0", false));
  windowCallbacks().onCheckUpdate();
  ASSERT_TRUE(waitButtons(5));
  EXPECT_EQ(buttons()[4], kPlain);

  updates.answerCheck(base::fail("нет связи"));
  windowCallbacks().onCheckUpdate();
  ASSERT_TRUE(waitButtons(7));
  EXPECT_EQ(buttons()[6], kPlain);
}

TEST_F(BridgeTest, StartupResultDuringAFlowOnlyRemembersTheVersion) {
  start();
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(2s);
  ASSERT_TRUE(updates.waitChecks(1));  // the start-up check waits for the server
  windowCallbacks().onCheckUpdate();
  ASSERT_TRUE(updates.waitChecks(2));  // so does the user's flow
  windowCallbacks().onCheckUpdate();                   // a press while the flow runs starts nothing
  ASSERT_TRUE(waitButtons(1));
  EXPECT_EQ(buttons().back(), kChecking);

  // The start-up check gets 4.0 first, then the flow a failure.
  updates.answerCheck(FakeUpdater::found("4.0"));
  ASSERT_TRUE(eventually([&] { return bridge->offeredVersion() == "4.0"; }));
  EXPECT_THAT(buttons(), ::testing::ElementsAre(kChecking));  // the flow keeps its button
  updates.answerCheck(base::fail("таймаут"));
  ASSERT_TRUE(waitButtons(2));
  EXPECT_EQ(buttons().back(), (UpdateButton{"Обновить до 4.0", 1, true}));
  EXPECT_EQ(updates.checks(), 2u);
  auto feed = h.feedTexts();
  EXPECT_EQ(std::count(feed.begin(), feed.end(), "Доступно обновление 4.0 — нажмите «Обновить»"), 0);
}

TEST_F(BridgeTest, StartupCheckIsSilentOnFailureAndWhenNothingIsNewer) {
  start();
  updates.answerCheck(base::fail("нет связи"));
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(2s);
  ASSERT_TRUE(updates.waitChecks(1));
  stopBridge();  // joins the check
  EXPECT_TRUE(buttons().empty());
  for (const auto& t : h.feedTexts()) EXPECT_THAT(t, ::testing::Not(::testing::HasSubstr("обновлен")));
}

TEST_F(BridgeTest, StopSignalsStopTheWindow) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    start(/*watchSignals=*/true);
    ASSERT_EQ(kill(getpid(), sig), 0);
    EXPECT_TRUE(ui.waitFor([&] { return ui.stops == 1; }));
    stopBridge();
    ui.read([&] { return ui.stops = 0; });
  }
  // Without a signal the watch ends with the bridge, and stops nothing.
  start(true);
  stopBridge();
  EXPECT_EQ(ui.read([&] { return ui.stops; }), 0);
}

}  // namespace
}  // namespace agentwin
