#include "internal/input/input_queue.h"

namespace agent {

InputPipeline::PushResult InputPipeline::push(QueuedInput in) {
  PushResult r{Outcome::kQueued, std::nullopt};
  {
    base::MutexLock g(mu_);
    if (closed_) return {Outcome::kClosed, std::nullopt};
    if (isMove(in.msg)) {
      if (!q_.empty() && isMove(q_.back().msg)) {
        r = {Outcome::kCoalesced, std::move(q_.back())};
        q_.back() = std::move(in);
        return r;  // the worker already knows the tail is non-empty
      }
    } else if (in.msg.action != "mouse_up" && q_.size() >= kLimit) {
      // A button release is never dropped (it may exceed the bound); nothing else is.
      return {Outcome::kOverflow, std::nullopt};
    }
    q_.push_back(std::move(in));
    pending_.store(q_.size(), std::memory_order_release);
    if (waiting_ == 0) return r;  // the worker is busy and will look again: no wake-up needed
  }
  cv_.notify_one();
  return r;
}

std::optional<QueuedInput> InputPipeline::next() {
  // Input comes in bursts: a short spin before sleeping spares the reader a futex wake-up per
  // message while the operator moves the mouse, and costs nothing measurable when idle.
  for (int i = 0; i < 2000 && pending_.load(std::memory_order_acquire) == 0; ++i) {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
  }
  base::MutexLock lk(mu_);
  if (!closed_ && q_.empty()) {
    ++waiting_;
    lk.wait(cv_, [&]() REQUIRES(mu_) { return closed_ || !q_.empty(); });
    --waiting_;
  }
  if (closed_) return std::nullopt;
  QueuedInput in = std::move(q_.front());
  q_.pop_front();
  pending_.store(q_.size(), std::memory_order_release);
  return in;
}

void InputPipeline::close() {
  std::deque<QueuedInput> dropped;
  {
    base::MutexLock g(mu_);
    closed_ = true;
    dropped.swap(q_);
    pending_.store(1, std::memory_order_release);  // let a spinning worker see the close
  }
  cv_.notify_all();
}

size_t InputPipeline::size() const {
  base::MutexLock g(mu_);
  return q_.size();
}

}  // namespace agent
