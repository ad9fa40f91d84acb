// The ordered input queue of one relay connection. Input runs in arrival order; a mouse move
// or drag replaces a move or drag that is still waiting at the tail (the operator only cares
// where the pointer ends up), so a burst of moves costs one injection per worker turn while a
// click or key that arrived between two moves keeps its place between them. A release (a button
// or key let go of) is never refused for the bound: refusing it would leave the key held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/proto/msg.h"

namespace agent {

struct QueuedInput {
  proto::Msg msg;
  std::string peer;  // sender, checked against the control lock when the input runs
};

class InputPipeline {
 public:
  // Waiting input beyond which other input than moves and releases is refused.
  static constexpr size_t kLimit = 64;

  enum class Outcome { kQueued, kCoalesced, kOverflow, kClosed };
  struct PushResult {
    Outcome outcome;
    // For kCoalesced, what is answered without running: the superseded move, or the pushed
    // release itself when the same sender's release of that key or button already waits.
    std::optional<QueuedInput> replaced;
  };

  static bool isMove(const proto::Msg& m) { return m.action == "mouse_move" || m.action == "mouse_drag"; }

  PushResult push(QueuedInput in) EXCLUDES(mu_);
  // Blocks until input is waiting (oldest first) or the pipeline is closed.
  std::optional<QueuedInput> next() EXCLUDES(mu_);
  // Discards whatever still waits; next() returns nullopt from now on.
  void close() EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  // Whether a release of `target` by `peer` waits after the last waiting press of it.
  bool releaseWaits(int target, const std::string& peer) const REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<QueuedInput> q_ GUARDED_BY(mu_);
  std::atomic<size_t> pending_{0};   // q_.size() for the lock-free spin in next()
  int waiting_ GUARDED_BY(mu_) = 0;  // threads blocked in next()
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace agent
