// One WebRTC screen stream per operator, negotiated through the relay: the registry by peer
// key, the gates tied to the agent's state, and the audit lines.
#include <algorithm>

#include "internal/agent/agent.h"

namespace agent {

namespace {
// Offer numbers as the source takes them; anything out of range falls to its defaults or limits.
int offerInt(int64_t v) { return int(std::clamp<int64_t>(v, -1, 1'000'000)); }
}  // namespace

void Agent::stopAllWebRTC() {
  std::map<std::string, std::shared_ptr<WebRTCStream>> all;
  {
    std::lock_guard g(streamMu_);
    all.swap(rtcs_);
  }
  for (auto& [key, stream] : all) stream->Close();
}

void Agent::stopWebRTCPeer(const std::string& peer) {
  const std::string key = peerKey(peer);
  std::shared_ptr<WebRTCStream> stream;
  {
    std::lock_guard g(streamMu_);
    auto it = rtcs_.find(key);
    if (it == rtcs_.end()) return;
    stream = std::move(it->second);
    rtcs_.erase(it);
  }
  stream->Close();
  Audit("webrtc: поток остановлен (peer={})", key);
}

base::Result<std::string> Agent::startWebRTC(const std::shared_ptr<ws::Conn>& conn, const proto::Msg& offer) {
  const std::string key = peerKey(offer.peerId);
  stopWebRTCPeer(offer.peerId);  // a new offer replaces the peer's stream
  if (!ops_.webrtcSupported()) return base::fail("WebRTC-видео не поддерживается на этом компьютере");
  uint64_t period;
  {
    std::lock_guard g(mu_);
    period = accessPeriod_;
  }

  webrtcstream::Options o;
  o.ICEServers = offer.iceServers;
  o.Source = {offerInt(offer.fps), offerInt(offer.maxWidth), 0};
  // The callbacks run on the stream's threads; the stream guarantees none runs once Close has
  // returned, and every stream is closed before the agent goes.
  o.Allow = [this] {
    if (!ScreenShareEnabled()) return false;
    logScreenView("webrtc: видеопоток экрана H.264");
    return true;
  };
  o.OnICE = [this, conn, peer = offer.peerId](const std::string& candidate) {
    proto::Msg m;
    m.type = "webrtc_ice";
    m.peerId = peer;
    m.candidate = candidate;
    (void)writeWSJSON(*conn, m);  // a dead connection ends the session loop anyway
  };
  o.OnInput = [this, key](proto::Msg m) {
    if (peerBlocked(key)) return;
    m.peerId = key;  // the stream's own operator, whatever the browser wrote
    dispatchInput(std::move(m), key);
  };
  auto started = webrtcStart_(offer.sdp, std::move(o));
  if (!started) return base::fail(started.error());

  std::shared_ptr<WebRTCStream> replaced;
  {
    std::lock_guard g(streamMu_);
    auto& slot = rtcs_[key];
    replaced = std::exchange(slot, started->stream);
  }
  if (replaced) replaced->Close();
  // Access may have been closed, or closed and opened again, while the offer was answered.
  bool gone;
  {
    std::lock_guard g(mu_);
    gone = paused_ || closing_ || accessPeriod_ != period;
  }
  if (gone) {
    stopWebRTCPeer(key);
    return base::fail("доступ закрыт пользователем");
  }
  Audit("webrtc: согласован видеопоток экрана (peer={})", key);
  return std::move(started->answer);
}

void Agent::addWebRTCCandidate(const std::string& peer, const std::string& candidate) {
  std::shared_ptr<WebRTCStream> stream;
  {
    std::lock_guard g(streamMu_);
    auto it = rtcs_.find(peerKey(peer));
    if (it == rtcs_.end()) return;
    stream = it->second;
  }
  (void)stream->AddICE(candidate);  // a bad candidate is the operator's problem, not the session's
}

}  // namespace agent
