// The agent's side of the relay screen stream (internal/relaystream): what the stream gets
// from the core, the once-per-session screen-view notice, and the stop.
#include "internal/agent/agent.h"

#include <algorithm>

namespace agent {

bool Agent::logScreenView(std::string detail) {
  // Every picture asks here first: the share frame is up before one goes out.
  shareIndicator_.poke();
  uint64_t turn;
  {
    base::MutexLock g(mu_);
    g.wait(screenNoticeCv_, [this]() REQUIRES(mu_) { return screenNotice_ != ScreenNotice::kSaying; });
    if (screenNotice_ == ScreenNotice::kSaid) return true;
    screenNotice_ = ScreenNotice::kSaying;
    turn = ++screenNoticeTurn_;
  }
  // Written without the lock; a failed write leaves the notice unsaid, so the next frame or
  // screenshot tries again (and shows nothing until it is written).
  const bool written = feedLine("Специалист просматривает экран", std::move(detail), true);
  {
    base::MutexLock g(mu_);
    if (screenNoticeTurn_ == turn) screenNotice_ = written ? ScreenNotice::kSaid : ScreenNotice::kUnsaid;
  }
  screenNoticeCv_.notify_all();
  if (written) cursor_.watch();  // the pointer waited for this line
  return written;
}

void Agent::forgetScreenViewLocked() {
  screenNotice_ = ScreenNotice::kUnsaid;
  ++screenNoticeTurn_;  // a write under way no longer counts
  screenNoticeCv_.notify_all();
}

std::vector<CursorViewer> Agent::cursorViewers() {
  if (!ScreenShareEnabled()) return {};
  // The pointer is part of the picture: nothing of it goes out before the log holds the viewing.
  {
    base::MutexLock g(mu_);
    if (screenNotice_ != ScreenNotice::kSaid) return {};
  }
  std::vector<std::string> peers = stream_.watchers();
  for (std::string& peer : webrtc_.peers()) {
    if (std::find(peers.begin(), peers.end(), peer) == peers.end()) peers.push_back(std::move(peer));
  }
  std::vector<CursorViewer> out;
  for (const std::string& peer : peers) {
    // The relay sends a message without a peer id to every operator.
    out.push_back({peer == peerKey("") ? std::string() : peer, viewedDisplay(peer)});
  }
  return out;
}

void Agent::stopStream() {
  // At shutdown the task is also waited for: it calls into the agent until it returns.
  if (isClosing()) {
    stream_.shutdown();
  } else {
    stream_.stop();
  }
}

}  // namespace agent
