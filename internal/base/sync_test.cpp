#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/recent.h"

namespace base {
namespace {

constexpr Duration kForever = std::chrono::hours(1);

TEST(SignalTest, NotificationsCollapseIntoOne) {
  Signal s;
  EXPECT_FALSE(s.tryTake());
  s.notify();
  s.notify();
  s.notify();
  EXPECT_TRUE(s.tryTake());
  EXPECT_FALSE(s.tryTake());
  s.notify();
  EXPECT_TRUE(s.waitFor(kForever));  // pending signal: no wait
  EXPECT_FALSE(s.tryTake());
}

TEST(SignalTest, WaitOnFakeClockEndsByTimeOrByNotify) {
  FakeClock clock;
  Signal s;
  std::atomic<int> result{-1};

  std::thread timedOut([&] { result = s.waitFor(5s, clock); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(4999ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(result, -1);  // not yet at the time
  clock.advance(1ms);
  timedOut.join();
  EXPECT_EQ(result, 0);

  std::thread notified([&] { result = s.waitFor(5s, clock); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  s.notify();
  notified.join();
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(s.tryTake());  // the waiter consumed it

  ASSERT_EQ(clock.waits().size(), 2u);
  EXPECT_EQ(clock.waits()[0], Duration(5s));
}

TEST(SignalTest, WaitWakesOnNotifyFromAnotherThread) {
  Signal s;
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    s.notify();
  });
  s.wait();
  t.join();
  EXPECT_FALSE(s.tryTake());
}

TEST(BoundedQueueTest, FifoWithinCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));  // full
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_TRUE(q.push(4));
  EXPECT_EQ(q.pop(), 2);
  EXPECT_EQ(q.pop(), 4);
  EXPECT_EQ(q.tryPop(), std::nullopt);
}

TEST(BoundedQueueTest, PushBlocksWhileFullUntilAPop) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.push(1));
  std::atomic<bool> pushed{false};
  std::thread t([&] { pushed = q.push(2); });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.pop(), 1);
  t.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.pop(), 2);
}

TEST(BoundedQueueTest, CloseWakesWaitersAndDrains) {
  BoundedQueue<std::unique_ptr<std::string>> full(1);  // move-only items
  ASSERT_TRUE(full.push(std::make_unique<std::string>("kept")));
  BoundedQueue<int> empty(1);
  std::atomic<int> pushResult{-1}, popResult{-1};
  std::thread pusher([&] { pushResult = full.push(std::make_unique<std::string>("lost")); });
  std::thread popper([&] { popResult = empty.pop().has_value(); });
  std::this_thread::sleep_for(10ms);
  full.close();
  empty.close();
  pusher.join();
  popper.join();
  EXPECT_EQ(pushResult, 0);
  EXPECT_EQ(popResult, 0);
  EXPECT_TRUE(full.closed());
  EXPECT_FALSE(full.tryPush(std::make_unique<std::string>("late")));

  auto left = full.pop();  // a closed queue still hands out what it holds
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(**left, "kept");
  EXPECT_FALSE(full.pop());
  EXPECT_FALSE(full.popUntil(SteadyClock::now() + kForever));
}

TEST(BoundedQueueTest, PopUntilOnFakeClock) {
  FakeClock clock;
  BoundedQueue<int> q(4);
  std::atomic<int> got{-2};
  std::thread timedOut([&] { got = q.popUntil(clock.now() + 1s, clock).value_or(-1); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(1s);
  timedOut.join();
  EXPECT_EQ(got, -1);

  std::thread delivered([&] { got = q.popUntil(clock.now() + 1s, clock).value_or(-1); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  ASSERT_TRUE(q.tryPush(7));
  delivered.join();
  EXPECT_EQ(got, 7);
}

TEST(TaskGroupTest, RunsEveryTaskAndBoundsConcurrency) {
  constexpr int kTasks = 100;
  constexpr int kMax = 4;
  std::atomic<int> running{0}, peak{0}, done{0};
  std::atomic<bool> allStarted{false};
  {
    TaskGroup g(kMax);
    for (int k = 0; k < kTasks; ++k) {
      ASSERT_TRUE(g.spawn([&, k] {
        int now = ++running;
        for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
        }
        // The first kMax tasks hold their threads until all of them run at once, which proves
        // the group really uses kMax threads; a group that ran fewer would hang here.
        if (k < kMax) {
          if (now == kMax) allStarted = true;
          while (!allStarted) std::this_thread::yield();
        }
        --running;
        ++done;
      }));
    }
  }  // the destructor joins
  EXPECT_EQ(done, kTasks);
  EXPECT_EQ(peak, kMax);
}

TEST(TaskGroupTest, JoinWaitsForQueuedTasks) {
  TaskGroup g(1);
  std::atomic<int> done{0};
  Signal release;
  g.spawn([&] {
    release.wait();
    ++done;
  });
  for (int k = 0; k < 9; ++k) g.spawn([&] { ++done; });
  release.notify();
  g.join();
  EXPECT_EQ(done, 10);
}

// Two stops racing (a teardown and a shutdown): the one that finds the threads already taken
// must still wait for the task, which uses what its owner is about to destroy.
TEST(TaskGroupTest, EveryConcurrentJoinWaitsForTheTasks) {
  TaskGroup g;
  Signal release;
  std::atomic<bool> finished{false};
  g.spawn([&] {
    release.wait();
    finished = true;
  });
  std::thread first([&] { g.join(); });
  while (g.spawn([] {})) {
  }  // refused: the first join has begun and holds the threads
  std::thread second([&] {
    g.join();
    EXPECT_TRUE(finished);
  });
  // Room for the second join to get going; it must not return before the release either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.notify();
  second.join();
  first.join();
}

TEST(TaskGroupTest, SpawnAfterJoinIsRefused) {
  TaskGroup g;
  std::atomic<int> done{0};
  ASSERT_TRUE(g.spawn([&] { ++done; }));
  g.join();
  bool ran = false;
  EXPECT_FALSE(g.spawn([&] { ran = true; }));
  g.join();  // a second join is harmless
  EXPECT_FALSE(ran);
  EXPECT_EQ(done, 1);
}

TEST(TaskGroupTest, TasksMaySpawnTasks) {
  std::atomic<int> done{0}, accepted{0};
  Signal spawned;
  TaskGroup g(2);
  g.spawn([&] {
    for (int k = 0; k < 10; ++k) accepted += g.spawn([&] { ++done; });
    spawned.notify();
  });
  ASSERT_TRUE(spawned.waitFor(kForever));
  g.join();
  EXPECT_EQ(accepted, 10);
  EXPECT_EQ(done, 10);
}

TEST(RecentTest, AskedAgainOnlyOnceOlderThanItsAge) {
  FakeClock clock;
  int asked = 0;
  Recent<int> recent([&] { return ++asked; }, std::chrono::seconds(1), clock);
  EXPECT_EQ(recent.get(), 1);
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(recent.get(), 1);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(recent.get(), 2);
  EXPECT_EQ(recent.get(), 2);
}

}  // namespace
}  // namespace base
