#include "internal/input/input_queue.h"

#include "internal/input/input.h"

namespace agent {
namespace {

// A key or button that can stay held, and whether the message presses or lets go of it.
// Buttons are -1 - their number, keys their code.
struct Hold {
  int target;
  bool press;
};

std::optional<Hold> holdOf(const proto::Msg& m) {
  if (m.action == "mouse_down" || m.action == "mouse_up") {
    return Hold{-1 - darwinButton(m.button), m.action == "mouse_down"};
  }
  if (auto key = heldKeyOf(m)) return Hold{*key, *m.down};
  return std::nullopt;
}

}  // namespace

bool releasesHeld(const proto::Msg& m) {
  const auto hold = holdOf(m);
  return hold && !hold->press;
}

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
    } else if (q_.size() >= kLimit) {
      // A release is never refused (it may exceed the bound), or what it lets go of would stay
      // down; nothing else gets in. A second release of the same sender after a waiting one
      // lets go of nothing more: answered without running, so a flood of releases keeps the
      // queue within the bound plus one release per key, button and sender.
      const auto hold = holdOf(in.msg);
      if (!hold || hold->press) return {Outcome::kOverflow, std::nullopt};
      if (releaseWaits(hold->target, in.peer)) return {Outcome::kCoalesced, std::move(in)};
    }
    q_.push_back(std::move(in));
    pending_.store(q_.size(), std::memory_order_release);
    if (waiting_ == 0) return r;  // the worker is busy and will look again: no wake-up needed
  }
  cv_.notify_one();
  return r;
}

bool InputPipeline::releaseWaits(int target, const std::string& peer) const {
  for (auto it = q_.rbegin(); it != q_.rend(); ++it) {
    const auto hold = holdOf(it->msg);
    if (!hold || hold->target != target) continue;
    if (hold->press) return false;
    if (it->peer == peer) return true;
  }
  return false;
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
