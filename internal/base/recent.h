// A value that is costly to ask for and changes rarely (the display list: a connection and
// several round trips to the window server), asked for again only once it is older than
// `maxAge`. The ask runs outside the lock; two callers that find it stale at once may both
// ask, and either answer is kept.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace base {

template <class T>
class Recent {
 public:
  Recent(std::function<T()> fetch, Duration maxAge, const Clock& clock = Clock::system())
      : fetch_(std::move(fetch)), maxAge_(maxAge), clock_(clock) {}

  T get() EXCLUDES(mu_) {
    const TimePoint now = clock_.now();
    {
      MutexLock g(mu_);
      if (value_ && now - at_ < maxAge_) return *value_;
    }
    T fresh = fetch_();
    MutexLock g(mu_);
    value_ = fresh;
    at_ = now;
    return fresh;
  }

 private:
  const std::function<T()> fetch_;
  const Duration maxAge_;
  const Clock& clock_;
  Mutex mu_;
  std::optional<T> value_ GUARDED_BY(mu_);
  TimePoint at_ GUARDED_BY(mu_){};
};

}  // namespace base
