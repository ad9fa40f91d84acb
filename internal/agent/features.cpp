// The core's calls into the feature modules that are built beside it (relay stream, WebRTC,
// uploads, foreground watch, command dispatch). Until a module lands its calls do nothing,
// or answer as the real module does where its platform is missing; nothing fakes success.
#include "internal/agent/agent.h"
#include "internal/base/text.h"

namespace agent {

proto::Msg Agent::Handle(const proto::Msg& m) {
  proto::Msg r;
  r.error = "неизвестная команда " + base::quote(m.type);
  r.exitCode = -1;
  return r;
}

void Agent::stopWindowWatch() {}
void Agent::startWindowWatch() {}

void Agent::stopStream() {}
void Agent::stopStreamForPeer(const std::string&) {}
void Agent::startOrUpdateStreamForPeer(const std::shared_ptr<ws::Conn>&, const std::string&, int, int, int, bool) {}
void Agent::onFrameAck(uint32_t seq) {
  lastAckedSeq_.store(seq);
  hasReceivedAnyAck_.store(true);
  ackCh_.notify();
}

void Agent::stopAllWebRTC() {}
void Agent::stopWebRTCPeer(const std::string&) {}
base::Result<std::string> Agent::startWebRTC(const std::shared_ptr<ws::Conn>&, const proto::Msg&) {
  return base::fail("WebRTC-видео не поддерживается на этом компьютере");
}
void Agent::addWebRTCCandidate(const std::string&, const std::string&) {}

void Agent::cleanupPendingUploads() {}
void Agent::abortAllUploads() {}

}  // namespace agent
