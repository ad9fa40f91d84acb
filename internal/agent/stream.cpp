// The agent's side of the relay screen stream (internal/relaystream): what the stream gets
// from the core, the once-per-session screen-view notice, and the stop.
#include "internal/agent/agent.h"

#include <algorithm>

namespace agent {

void Agent::logScreenView(std::string detail) {
  bool first = false;
  {
    base::MutexLock g(mu_);
    if (lastScreenFeed_ == WallTime{}) {
      lastScreenFeed_ = std::chrono::system_clock::now();
      first = true;
    }
  }
  if (first) AddFeedDetailed("Специалист просматривает экран", std::move(detail));
}

std::vector<CursorViewer> Agent::cursorViewers() {
  if (!ScreenShareEnabled()) return {};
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
