// The relay screen stream (JPEG frames paced by the operators' acknowledgements).
#include "internal/agent/agent.h"

namespace agent {

void Agent::stopStream() {}
void Agent::stopStreamForPeer(const std::string&) {}
void Agent::startOrUpdateStreamForPeer(const std::shared_ptr<ws::Conn>&, const std::string&, int, int, int, bool) {}
void Agent::onFrameAck(uint32_t seq) {
  lastAckedSeq_.store(seq);
  hasReceivedAnyAck_.store(true);
  ackCh_.notify();
}

}  // namespace agent
