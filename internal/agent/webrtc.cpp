// One WebRTC screen stream per operator, negotiated through the relay.
#include "internal/agent/agent.h"

namespace agent {

void Agent::stopAllWebRTC() {}
void Agent::stopWebRTCPeer(const std::string&) {}
base::Result<std::string> Agent::startWebRTC(const std::shared_ptr<ws::Conn>&, const proto::Msg&) {
  return base::fail("WebRTC-видео не поддерживается на этом компьютере");
}
void Agent::addWebRTCCandidate(const std::string&, const std::string&) {}

}  // namespace agent
