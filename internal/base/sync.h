// Small concurrency primitives, each written once: a one-slot signal, a bounded queue and a
// task group that owns (and joins) every thread it starts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace base {

// A signal queue of capacity 1: notify() never blocks and several notifications collapse
// into one; a waiter consumes it.
class Signal {
 public:
  void notify() {
    {
      MutexLock g(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool tryTake() {
    MutexLock g(mu_);
    return std::exchange(set_, false);
  }
  // Waits for the signal (consuming it) or until tp on `clock`; true when signalled.
  bool waitUntil(TimePoint tp, const Clock& clock = Clock::system()) {
    MutexLock lk(mu_);
    bool got = clock.waitUntil(lk.native(), cv_, tp, [&]() REQUIRES(mu_) { return set_; });
    set_ = false;
    return got;
  }
  bool waitFor(Duration d, const Clock& clock = Clock::system()) { return waitUntil(clock.now() + d, clock); }
  void wait() {
    MutexLock lk(mu_);
    lk.wait(cv_, [&]() REQUIRES(mu_) { return set_; });
    set_ = false;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

// A FIFO of at most `capacity` items. close() wakes every waiter; a closed queue accepts
// nothing and pops what it still holds.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  bool tryPush(T v) {
    {
      MutexLock g(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }
  // Blocks while full; false once closed.
  bool push(T v) {
    {
      MutexLock lk(mu_);
      lk.wait(cv_, [&]() REQUIRES(mu_) { return closed_ || q_.size() < cap_; });
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }
  std::optional<T> tryPop() {
    std::optional<T> v;
    {
      MutexLock g(mu_);
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return v;
  }
  // Blocks until an item arrives or the queue is closed and empty.
  std::optional<T> pop() {
    std::optional<T> v;
    {
      MutexLock lk(mu_);
      lk.wait(cv_, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return v;
  }
  std::optional<T> popUntil(TimePoint tp, const Clock& clock = Clock::system()) {
    std::optional<T> v;
    {
      MutexLock lk(mu_);
      clock.waitUntil(lk.native(), cv_, tp, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
      if (q_.empty()) return std::nullopt;
      v.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    cv_.notify_all();
    return v;
  }
  void close() {
    {
      MutexLock g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    MutexLock g(mu_);
    return closed_;
  }
  size_t size() const {
    MutexLock g(mu_);
    return q_.size();
  }

 private:
  const size_t cap_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Runs tasks on threads it owns. At most `maxThreads` run at once; further tasks wait in
// order for a free thread, so a flood of work cannot exhaust the process's threads.
// join() (also from the destructor) waits for every task, queued ones included, whichever
// thread calls it and however many call it at once.
class TaskGroup {
 public:
  explicit TaskGroup(size_t maxThreads = std::numeric_limits<size_t>::max()) : max_(maxThreads) {}
  ~TaskGroup() { join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False (and fn is not run) once join() has begun.
  bool spawn(std::function<void()> fn) {
    MutexLock g(mu_);
    if (joining_) return false;
    pending_.push_back(std::move(fn));
    if (pending_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { worker(); });
    } else {
      cv_.notify_one();
    }
    return true;
  }

  // Blocks until no task is queued or running (more may be spawned afterwards).
  void waitIdle() {
    MutexLock lk(mu_);
    lk.wait(idleCv_, [&]() REQUIRES(mu_) { return pending_.empty() && running_ == 0; });
  }

  void join() {
    std::vector<std::thread> threads;
    {
      MutexLock g(mu_);
      joining_ = true;
      cv_.notify_all();
      threads.swap(threads_);
      ++joiners_;
    }
    for (auto& t : threads) t.join();
    // A second caller finds the threads taken by the first: it returns only once they have
    // been joined too, or a stop that joins the group could return while a task still runs.
    MutexLock lk(mu_);
    if (--joiners_ == 0) joinedCv_.notify_all();
    lk.wait(joinedCv_, [&]() REQUIRES(mu_) { return joiners_ == 0; });
  }

 private:
  void worker() {
    MutexLock lk(mu_);
    for (;;) {
      if (!pending_.empty()) {
        auto fn = std::move(pending_.front());
        pending_.pop_front();
        ++running_;
        lk.unlock();
        fn();
        fn = nullptr;  // destroy captures outside the lock too
        lk.lock();
        if (--running_ == 0 && pending_.empty()) idleCv_.notify_all();
        continue;
      }
      if (joining_) return;
      ++idle_;
      lk.wait(cv_, [&]() REQUIRES(mu_) { return joining_ || !pending_.empty(); });
      --idle_;
    }
  }

  const size_t max_;
  Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::condition_variable joinedCv_;
  std::deque<std::function<void()>> pending_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool joining_ GUARDED_BY(mu_) = false;
  int joiners_ GUARDED_BY(mu_) = 0;  // callers of join() still joining threads
};

}  // namespace base
