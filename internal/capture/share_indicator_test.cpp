// The share frame follows the viewers, over substitute show and hide.
#include "internal/capture/share_indicator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/clock.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; !cond();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ShareIndicator, ShownWhileWatchedGoneAfterAndOnStop) {
  std::atomic<bool> watched{false}, shown{false};
  std::mutex mu;
  std::vector<bool> changes;  // guarded by mu
  auto seen = [&] {
    std::lock_guard g(mu);
    return changes;
  };
  ShareIndicatorOps ops;
  ops.show = [&] { shown = true; };
  ops.hide = [&] { shown = false; };
  ShareIndicator indicator([&] { return watched.load(); },
                           [&](bool w) {
                             std::lock_guard g(mu);
                             changes.push_back(w);
                           },
                           ops);
  watched = true;
  ASSERT_TRUE(eventually([&] { return shown.load() && seen() == std::vector<bool>{true}; }));
  watched = false;
  ASSERT_TRUE(eventually([&] { return !shown.load() && seen() == std::vector<bool>{true, false}; }));
  // Shown again, then the indicator stops: the frame goes with it.
  watched = true;
  ASSERT_TRUE(eventually([&] { return shown.load(); }));
  indicator.stop();
  EXPECT_FALSE(shown.load());
  EXPECT_EQ(seen(), (std::vector<bool>{true, false, true, false}));
  indicator.stop();  // idempotent
}

// Hidden, the indicator sleeps until poked (or a second passes): on a clock that stands
// still, only the poke shows the frame.
TEST(ShareIndicator, APokeShowsTheFrameAtOnceWhileAnIdleOneSleeps) {
  base::FakeClock clock;
  std::atomic<bool> watched{false}, shown{false};
  ShareIndicatorOps ops;
  ops.show = [&] { shown = true; };
  ops.hide = [&] { shown = false; };
  ShareIndicator indicator([&] { return watched.load(); }, [](bool) {}, ops, clock);
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(clock.waits().back(), kShareIndicatorIdlePoll);
  watched = true;
  indicator.poke();
  ASSERT_TRUE(eventually([&] { return shown.load(); }));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && clock.waits().back() == kShareIndicatorPoll; }));
}

}  // namespace
}  // namespace agent
