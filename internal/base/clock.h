// Time as the rest of the code sees it. Waits that the design fixes (redial after 5 s,
// keepalive every 25 s, ...) go through a Clock so tests can run them on a FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "internal/base/mutex.h"

namespace base {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;
using namespace std::chrono_literals;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks on cv (lk held, as with condition_variable::wait_until) until pred() holds or the
  // clock reaches tp. Returns pred(). Whoever makes pred() true must notify cv.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint tp,
                         const std::function<bool()>& pred) const = 0;
  bool waitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Duration d,
               const std::function<bool()>& pred) const {
    return waitUntil(lk, cv, now() + d, pred);
  }

  static const Clock& system();
};

// A clock that moves only when the test says so. Waiters re-check every millisecond of real
// time, which keeps it free of registration races; tests stay fast because nothing sleeps
// for the durations under test.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint now() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint tp,
                 const std::function<bool()>& pred) const override;

  void advance(Duration d);
  // Number of threads currently blocked in waitUntil.
  int sleepers() const;
  // Blocks (in real time, up to `limit`) until at least n threads are waiting; true on success.
  bool awaitSleepers(int n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // Every duration a wait asked for, in order (tp − now at the start of the wait).
  std::vector<Duration> waits() const;

 private:
  mutable Mutex mu_;
  TimePoint now_ GUARDED_BY(mu_);
  mutable int sleepers_ GUARDED_BY(mu_) = 0;
  mutable std::vector<Duration> waits_ GUARDED_BY(mu_);
};

}  // namespace base
