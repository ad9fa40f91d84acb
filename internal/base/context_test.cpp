#include "internal/base/context.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/sync.h"

namespace base {
namespace {

// Long enough that a missed wake-up shows as a hung test (caught by the test time-out), never
// as a flaky timing assertion.
constexpr Duration kForever = std::chrono::hours(1);

std::string errText(const Ctx& c) {
  auto e = c->err();
  return e ? e->text() : "<none>";
}

TEST(ContextTest, BackgroundIsNeverDone) {
  auto bg = Context::background();
  EXPECT_FALSE(bg->done());
  EXPECT_FALSE(bg->err());
  EXPECT_FALSE(bg->deadline());
  EXPECT_EQ(bg, Context::background());
  EXPECT_FALSE(bg->waitFor(1ms));
}

TEST(ContextTest, CancelReachesChildrenAndGrandchildrenButNotParents) {
  auto [root, cancelRoot] = Context::withCancel(Context::background());
  auto [mid, cancelMid] = Context::withCancel(root);
  auto [leaf, cancelLeaf] = Context::withCancel(mid);
  auto [sibling, cancelSibling] = Context::withCancel(root);

  cancelLeaf();
  EXPECT_TRUE(leaf->done());
  EXPECT_FALSE(mid->done());
  EXPECT_FALSE(root->done());

  cancelMid();
  EXPECT_EQ(errText(mid), kCanceled);
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());

  auto [late, cancelLate] = Context::withCancel(mid);  // derived from a context already done
  EXPECT_EQ(errText(late), kCanceled);

  cancelRoot();
  EXPECT_EQ(errText(sibling), kCanceled);
  EXPECT_FALSE(Context::background()->done());
  cancelRoot();  // idempotent
  cancelSibling();
  EXPECT_EQ(errText(root), kCanceled);
}

TEST(ContextTest, DeadlineEndsTheContextAndRunsCallbacksThere) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [ctx, cancel] = Context::withTimeout(parent, 30ms);
  auto [child, cancelChild] = Context::withCancel(ctx);
  ASSERT_TRUE(ctx->deadline());
  const TimePoint deadline = *ctx->deadline();

  std::atomic<bool> early{false};
  Signal fired;
  auto cb = ctx->onDone([&] {
    if (SteadyClock::now() < deadline) early = true;
    fired.notify();
  });
  ASSERT_TRUE(fired.waitFor(kForever));
  EXPECT_FALSE(early);
  EXPECT_EQ(errText(ctx), kDeadlineExceeded);
  EXPECT_TRUE(child->waitFor(kForever));
  EXPECT_EQ(errText(child), kDeadlineExceeded);  // children report the parent's reason
  EXPECT_FALSE(parent->done());
  cancel();  // a late cancel changes nothing
  EXPECT_EQ(errText(ctx), kDeadlineExceeded);
}

TEST(ContextTest, ExpiredDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = Context::withDeadline(Context::background(), SteadyClock::now() - 1s);
  EXPECT_EQ(errText(ctx), kDeadlineExceeded);
  auto [zero, cancelZero] = Context::withTimeout(Context::background(), 0s);
  EXPECT_EQ(errText(zero), kDeadlineExceeded);
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancelParent] = Context::withTimeout(Context::background(), 1h);
  auto [longer, cancelLonger] = Context::withTimeout(parent, 2h);
  auto [shorter, cancelShorter] = Context::withTimeout(parent, 10min);
  auto [plain, cancelPlain] = Context::withCancel(parent);
  EXPECT_EQ(longer->deadline(), parent->deadline());
  EXPECT_EQ(plain->deadline(), parent->deadline());
  EXPECT_LT(*shorter->deadline(), *parent->deadline());

  // The inherited deadline is live: a short parent limit ends a child that asked for hours.
  auto [brief, cancelBrief] = Context::withTimeout(Context::background(), 20ms);
  auto [patient, cancelPatient] = Context::withTimeout(brief, 1h);
  EXPECT_TRUE(patient->waitFor(kForever));
  EXPECT_EQ(errText(patient), kDeadlineExceeded);
}

TEST(ContextTest, OnDoneOfAFinishedContextRunsAtOnceOnTheCaller) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  std::thread::id ranOn;
  auto cb = ctx->onDone([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ContextTest, CallbacksRunOnceAndUnregisteredOnesNever) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int kept = 0, dropped = 0, moved = 0;
  auto keep = ctx->onDone([&] { ++kept; });
  { auto drop = ctx->onDone([&] { ++dropped; }); }
  auto reset = ctx->onDone([&] { ++dropped; });
  reset.reset();
  CancelCallback target = ctx->onDone([&] { ++moved; });
  CancelCallback other = ctx->onDone([&] { ++dropped; });
  other = std::move(target);  // drops the old registration, keeps the moved one
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(dropped, 0);
}

// A CancelCallback destroyed on one thread while its callback runs on another must not return
// before the callback has: the callback may use what the destroyer is about to free.
TEST(ContextTest, UnregisterWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  Signal started, release;
  std::atomic<bool> finished{false};
  std::atomic<bool> finishedBeforeReset{false};
  auto cb = ctx->onDone([&] {
    started.notify();
    release.wait();
    finished = true;
  });
  std::thread canceller([&, cancel = cancel] { cancel(); });
  ASSERT_TRUE(started.waitFor(kForever));
  std::thread remover([&] {
    cb.reset();
    finishedBeforeReset = finished.load();
  });
  std::this_thread::sleep_for(20ms);  // let the remover block in reset()
  release.notify();
  remover.join();
  canceller.join();
  EXPECT_TRUE(finishedBeforeReset);
}

TEST(ContextTest, CallbackMayUnregisterItselfAndOthers) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  CancelCallback self, later;
  int laterRuns = 0;
  self = ctx->onDone([&] {
    self.reset();   // its own registration: must not wait for itself
    later.reset();  // one still queued: must not run afterwards
  });
  later = ctx->onDone([&] { ++laterRuns; });
  cancel();
  EXPECT_EQ(laterRuns, 0);
}

TEST(ContextTest, WaitReturnsEarlyOnCancel) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx->waitFor(1ms));
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_TRUE(ctx->waitFor(kForever));
  t.join();
  ctx->wait();  // already done: returns at once
}

class WaitFdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    r_.reset(fds[0]);
    w_.reset(fds[1]);
  }
  UniqueFd r_, w_;
};

TEST_F(WaitFdTest, ReadyDescriptorReturnsItsEvents) {
  ASSERT_EQ(::write(w_.get(), "x", 1), 1);
  auto got = waitFd(Context::background(), r_.get(), POLLIN);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got & POLLIN);
  w_.reset();  // peer closed: readable or hang-up, never a wait
  auto closed = waitFd(Context::background(), r_.get(), POLLIN, SteadyClock::now() + kForever);
  ASSERT_TRUE(closed);
}

TEST_F(WaitFdTest, CancelWakesTheWait) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto got = waitFd(ctx, r_.get(), POLLIN);
  t.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kCanceled);

  auto again = waitFd(ctx, r_.get(), POLLIN);  // already cancelled: no wait at all
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), kCanceled);
}

// Woken from other threads, many times over (more often than a pipe holds bytes): readable
// from then on, and never blocking them. Both kinds: the pipe is what macOS uses.
TEST(WakeFdTest, WakesAPollAndStaysReadable) {
  for (auto create : {&WakeFd::create, &WakeFd::createPipe}) {
    auto wake = create();
    ASSERT_TRUE(wake) << wake.error().text();
    EXPECT_TRUE(::fcntl(wake->fd(), F_GETFD) & FD_CLOEXEC);
    pollfd p{wake->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    std::vector<std::thread> wakers;
    for (int i = 0; i < 4; ++i) {
      wakers.emplace_back([&w = *wake] {
        for (int k = 0; k < 20000; ++k) w.wake();
      });
    }
    EXPECT_EQ(::poll(&p, 1, -1), 1);
    for (auto& t : wakers) t.join();
    p.revents = 0;
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLIN);
  }
}

// The context's own deadline reports the context's error; only the caller's deadline is an
// "i/o timeout". Repeated because the two deadlines race when they coincide.
TEST_F(WaitFdTest, DeadlinesSayWhoseDeadlineItWas) {
  for (int k = 0; k < 20; ++k) {
    SCOPED_TRACE(k);
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 2ms);
    auto got = waitFd(ctx, r_.get(), POLLIN, SteadyClock::now() + kForever);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), kDeadlineExceeded);

    auto [patient, cancelPatient] = Context::withTimeout(Context::background(), kForever);
    auto own = waitFd(patient, r_.get(), POLLIN, SteadyClock::now() + 2ms);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().text(), "i/o timeout");
  }
  auto past = waitFd(Context::background(), r_.get(), POLLIN, SteadyClock::now() - 1s);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().text(), "i/o timeout");
}

// Many threads cancel one context while others derive from it and register callbacks: every
// callback runs exactly once and every child ends up cancelled.
TEST(ContextTest, ConcurrentCancelDeriveAndRegister) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    constexpr int kThreads = 8;
    std::atomic<int> runs{0};
    std::atomic<bool> go{false};
    std::vector<Ctx> children(kThreads);
    std::vector<CancelCallback> cbs(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
      threads.emplace_back([&, k, cancel = cancel] {
        while (!go) std::this_thread::yield();
        if (k % 2 == 0) {
          cancel();
        } else {
          children[k] = Context::withTimeout(ctx, kForever).first;
          cbs[k] = children[k]->onDone([&] { ++runs; });
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (int k = 1; k < kThreads; k += 2) {
      EXPECT_EQ(errText(children[k]), kCanceled);
    }
    EXPECT_EQ(runs, kThreads / 2);
  }
}

}  // namespace
}  // namespace base
