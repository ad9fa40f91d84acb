#include "internal/agent/commands.h"

#include <utility>

namespace agent {

bool isLongCommand(std::string_view type) { return type == "exec" || type == "large_upload"; }

bool CommandScheduler::post(Lane lane, const std::string& peer, std::function<void()> fn) {
  return (lane == Lane::kLong ? long_ : quick_).post(peer, std::move(fn));
}

void CommandScheduler::waitIdle() {
  quick_.waitIdle();
  long_.waitIdle();
}

void CommandScheduler::join() {
  quick_.join();
  long_.join();
}

bool CommandScheduler::Pool::post(const std::string& peer, std::function<void()> fn) {
  uint64_t seq;
  {
    base::MutexLock g(mu_);
    seq = nextSeq_++;
    peers_[peer].waiting.emplace_back(seq, std::move(fn));
  }
  if (tasks_.spawn([this] { runOne(); })) return true;
  // Joining: one queued command is owed no runner. Take this one back, or, when a runner of
  // another already took it, one still waiting.
  std::function<void()> dropped;  // destroyed outside the lock
  base::MutexLock g(mu_);
  auto take = [&](std::map<std::string, Peer>::iterator it, bool anySeq) REQUIRES(mu_) {
    auto& waiting = it->second.waiting;
    for (auto w = waiting.begin(); w != waiting.end(); ++w) {
      if (anySeq || w->first == seq) {
        dropped = std::move(w->second);
        waiting.erase(w);
        if (waiting.empty() && it->second.running == 0) peers_.erase(it);
        return true;
      }
    }
    return false;
  };
  if (auto it = peers_.find(peer); it != peers_.end() && take(it, false)) return false;
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (take(it, true)) break;
  }
  return false;
}

void CommandScheduler::Pool::runOne() {
  std::function<void()> fn;
  std::map<std::string, Peer>::iterator picked;
  {
    base::MutexLock g(mu_);
    // Every runner is spawned for one queued command, so there is always one to take.
    picked = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      const Peer& p = it->second;
      if (p.waiting.empty()) continue;
      if (picked == peers_.end() || p.running < picked->second.running ||
          (p.running == picked->second.running && p.lastTurn < picked->second.lastTurn)) {
        picked = it;
      }
    }
    if (picked == peers_.end()) return;
    fn = std::move(picked->second.waiting.front().second);
    picked->second.waiting.pop_front();
    ++picked->second.running;
    picked->second.lastTurn = ++turn_;
  }
  fn();
  fn = nullptr;  // captures destroyed outside the lock too
  base::MutexLock g(mu_);
  // std::map iterators stay valid: an entry is erased only when nothing of it runs.
  if (--picked->second.running == 0 && picked->second.waiting.empty()) peers_.erase(picked);
}

}  // namespace agent
