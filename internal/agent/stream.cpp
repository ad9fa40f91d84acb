// The agent's side of the relay screen stream (internal/relaystream): what the stream gets
// from the core, the once-per-session screen-view notice, and the stop.
#include "internal/agent/agent.h"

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

void Agent::stopStream() {
  // At shutdown the task is also waited for: it calls into the agent until it returns.
  if (isClosing()) {
    stream_.shutdown();
  } else {
    stream_.stop();
  }
}

}  // namespace agent
