// The agent's side of remote input: when typing and paste must stop.
#include "internal/agent/agent.h"

namespace agent {

bool Agent::inputInterrupted(const std::string& peer) {
  if (!InputEnabled() || peerBlocked(peer)) return true;
  std::lock_guard g(inputMu_);
  return input_ == nullptr;  // the connection being served has ended
}

}  // namespace agent
