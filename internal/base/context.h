// Cancellation chains: an access period's session context, a command's own context, a time
// limit. Cancelling a context cancels every context derived from it. A deadline is a real
// timer (one process-wide timer thread), so callbacks registered with onDone also run when
// a time limit expires; that is how blocking I/O and child processes are woken.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace base {

class Context;
using Ctx = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// Unregisters an onDone callback when destroyed; if the callback is running on another
// thread at that moment, waits for it to return (so it never outlives what it captured).
class [[nodiscard]] CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&& o) noexcept : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}
  CancelCallback& operator=(CancelCallback&& o) noexcept;
  ~CancelCallback() { reset(); }
  void reset();

 private:
  friend class Context;
  CancelCallback(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that is never cancelled.
  static Ctx background();
  static std::pair<Ctx, CancelFunc> withCancel(const Ctx& parent);
  static std::pair<Ctx, CancelFunc> withDeadline(const Ctx& parent, TimePoint deadline);
  static std::pair<Ctx, CancelFunc> withTimeout(const Ctx& parent, Duration d);

  bool done() const;
  // "context canceled" or "context deadline exceeded" once done; nothing before.
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const { return deadline_; }

  // Wait until done or until the time passes; true when the context is done.
  bool waitUntil(TimePoint tp) const;
  bool waitFor(Duration d) const { return waitUntil(SteadyClock::now() + d); }
  void wait() const;

  // Runs fn once when the context ends: on the cancelling thread, or at once on this one if
  // it already has. fn must not block for long and must not destroy its own CancelCallback.
  CancelCallback onDone(std::function<void()> fn);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  struct Private {};

 public:
  Context(Private, std::optional<TimePoint> deadline) : deadline_(deadline) {}

 private:
  friend class CancelCallback;
  void cancel(const char* why);
  void removeCallback(uint64_t id);
  static std::pair<Ctx, CancelFunc> derive(const Ctx& parent, std::optional<TimePoint> deadline);

  const std::optional<TimePoint> deadline_;
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  const char* err_ GUARDED_BY(mu_) = nullptr;  // set once
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  uint64_t running_ GUARDED_BY(mu_) = 0;        // id of the callback being run by cancel()
  std::thread::id runner_ GUARDED_BY(mu_);      // thread running callbacks
  bool callbacksDone_ GUARDED_BY(mu_) = false;  // every callback of the cancel has run
  CancelCallback parentLink_;                   // set once at creation
  Ctx parent_;                                  // keeps the chain alive
  uint64_t timerId_ GUARDED_BY(mu_) = 0;        // set once, just after creation
};

// Waits d on the clock, or until ctx ends; false when it ended.
bool sleepFor(const Ctx& ctx, const Clock& clock, Duration d);

}  // namespace base
