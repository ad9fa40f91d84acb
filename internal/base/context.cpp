#include "internal/base/context.h"

#include <thread>

namespace base {
namespace {

// One thread for every deadline in the process, started on first use and joined at exit.
class Timers {
 public:
  static Timers& get() {
    static Timers t;
    return t;
  }

  uint64_t add(TimePoint tp, std::weak_ptr<Context> ctx, std::function<void(Context&)> fire) {
    MutexLock g(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    uint64_t id = next_++;
    byTime_.emplace(std::make_pair(tp, id), Entry{std::move(ctx), std::move(fire)});
    byId_.emplace(id, tp);
    cv_.notify_one();
    return id;
  }

  void remove(uint64_t id) {
    MutexLock g(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    byTime_.erase(std::make_pair(it->second, id));
    byId_.erase(it);
  }

  ~Timers() {
    {
      MutexLock g(mu_);
      stop_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    std::weak_ptr<Context> ctx;
    std::function<void(Context&)> fire;
  };

  void loop() {
    MutexLock lk(mu_);
    while (!stop_) {
      if (byTime_.empty()) {
        cv_.wait(lk.native());
        continue;
      }
      auto first = byTime_.begin();
      // A copy: the entry may be removed (and its key freed) while we wait.
      const TimePoint when = first->first.first;
      if (SteadyClock::now() < when) {
        cv_.wait_until(lk.native(), when);
        continue;
      }
      Entry e = std::move(first->second);
      byId_.erase(first->first.second);
      byTime_.erase(first);
      lk.unlock();
      if (auto c = e.ctx.lock()) e.fire(*c);
      lk.lock();
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, Entry> byTime_ GUARDED_BY(mu_);
  std::map<uint64_t, TimePoint> byId_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // joined by the destructor, when nothing else runs
};

}  // namespace

CancelCallback& CancelCallback::operator=(CancelCallback&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelCallback::reset() {
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) c->removeCallback(id_);
  id_ = 0;
  ctx_.reset();
}

Ctx Context::background() {
  static const Ctx bg = std::make_shared<Context>(Private{}, std::nullopt);
  return bg;
}

std::pair<Ctx, CancelFunc> Context::derive(const Ctx& parent, std::optional<TimePoint> deadline) {
  if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) deadline = parent->deadline_;
  auto ctx = std::make_shared<Context>(Private{}, deadline);
  ctx->parent_ = parent;
  std::weak_ptr<Context> weak = ctx;
  ctx->parentLink_ = parent->onDone([weak, p = parent.get()] {
    const char* why;  // set once before the callbacks run; read under the lock all the same
    {
      MutexLock g(p->mu_);
      why = p->err_;
    }
    if (auto c = weak.lock()) c->cancel(why);
  });
  if (deadline && !ctx->done()) {
    uint64_t id = Timers::get().add(*deadline, weak, [](Context& c) { c.cancel(kDeadlineExceeded); });
    // Under mu_: the parent (or the timer itself) may be cancelling this context right now.
    MutexLock g(ctx->mu_);
    ctx->timerId_ = id;
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(kCanceled);
  };
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Ctx, CancelFunc> Context::withCancel(const Ctx& parent) { return derive(parent, std::nullopt); }

std::pair<Ctx, CancelFunc> Context::withDeadline(const Ctx& parent, TimePoint deadline) {
  auto r = derive(parent, deadline);
  if (SteadyClock::now() >= deadline) r.first->cancel(kDeadlineExceeded);
  return r;
}

std::pair<Ctx, CancelFunc> Context::withTimeout(const Ctx& parent, Duration d) {
  return withDeadline(parent, SteadyClock::now() + d);
}

Context::~Context() {
  if (timerId_) Timers::get().remove(timerId_);
}

bool Context::done() const {
  MutexLock g(mu_);
  return err_ != nullptr;
}

std::optional<Error> Context::err() const {
  MutexLock g(mu_);
  if (!err_) return std::nullopt;
  return Error(err_);
}

bool Context::waitUntil(TimePoint tp) const {
  MutexLock lk(mu_);
  return cv_.wait_until(lk.native(), tp, [&]() REQUIRES(mu_) { return err_ != nullptr; });
}

void Context::wait() const {
  MutexLock lk(mu_);
  lk.wait(cv_, [&]() REQUIRES(mu_) { return err_ != nullptr; });
}

CancelCallback Context::onDone(std::function<void()> fn) {
  {
    MutexLock g(mu_);
    if (!err_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return CancelCallback(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Context::cancel(const char* why) {
  MutexLock lk(mu_);
  if (err_) {
    // Another thread is running the callbacks: a cancel returns only once they have run (a
    // Shutdown that cancels must find the child processes killed), unless this thread is
    // the one running them.
    if (runner_ != std::this_thread::get_id()) lk.wait(cv_, [&]() REQUIRES(mu_) { return callbacksDone_; });
    return;
  }
  err_ = why ? why : kCanceled;
  cv_.notify_all();
  runner_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    running_ = it->first;
    auto fn = std::move(it->second);
    callbacks_.erase(it);
    lk.unlock();
    fn();
    lk.lock();
    running_ = 0;
    cv_.notify_all();
  }
  callbacksDone_ = true;
  cv_.notify_all();
  uint64_t timer = timerId_;
  lk.unlock();
  if (timer) Timers::get().remove(timer);
}

void Context::removeCallback(uint64_t id) {
  MutexLock lk(mu_);
  if (callbacks_.erase(id)) return;
  if (runner_ == std::this_thread::get_id()) return;  // removed from inside a callback
  lk.wait(cv_, [&]() REQUIRES(mu_) { return running_ != id; });
}

bool sleepFor(const Ctx& ctx, const Clock& clock, Duration d) {
  // Guards nothing: it only pairs with cv, and the wait reads ctx, which has a lock of its own.
  std::mutex mu;
  std::condition_variable cv;
  auto wake = ctx->onDone([&] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  clock.waitUntil(lk, cv, clock.now() + d, [&] { return ctx->done(); });
  return !ctx->done();
}

}  // namespace base
