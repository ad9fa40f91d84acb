#include "internal/base/clock.h"

#include <thread>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return SteadyClock::now(); }
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint tp,
                 const std::function<bool()>& pred) const override {
    return cv.wait_until(lk, tp, pred);
  }
};

}  // namespace

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

FakeClock::FakeClock() : now_(TimePoint{} + std::chrono::hours(1000)) {}

TimePoint FakeClock::now() const {
  MutexLock g(mu_);
  return now_;
}

bool FakeClock::waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, TimePoint tp,
                          const std::function<bool()>& pred) const {
  {
    MutexLock g(mu_);
    ++sleepers_;
    waits_.push_back(tp - now_);
  }
  bool ok = false;
  for (;;) {
    if (pred()) {
      ok = true;
      break;
    }
    if (now() >= tp) break;
    cv.wait_for(lk, std::chrono::milliseconds(1));
  }
  MutexLock g(mu_);
  --sleepers_;
  return ok;
}

void FakeClock::advance(Duration d) {
  MutexLock g(mu_);
  now_ += d;
}

int FakeClock::sleepers() const {
  MutexLock g(mu_);
  return sleepers_;
}

bool FakeClock::awaitSleepers(int n, std::chrono::milliseconds limit) const {
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (sleepers() >= n) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

std::vector<Duration> FakeClock::waits() const {
  MutexLock g(mu_);
  return waits_;
}

}  // namespace base
