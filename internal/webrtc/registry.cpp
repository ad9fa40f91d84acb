#include "internal/webrtc/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace webrtcstream {

namespace {
// Relay peer id, or "default" when empty, as the agent keys its operators.
std::string peerKey(std::string_view peer) { return peer.empty() ? "default" : std::string(peer); }

// Offer numbers as the source takes them; anything out of range falls to its defaults or limits.
int offerInt(int64_t v) { return int(std::clamp<int64_t>(v, -1, 1'000'000)); }
}  // namespace

Registry::Registry(proto::SessionEnv env, RegistryHooks hooks, Backend backend)
    : env_(std::move(env)), hooks_(std::move(hooks)), backend_(std::move(backend)) {}

Registry::~Registry() { stopAll(); }

void Registry::stopAll() {
  std::map<std::string, std::shared_ptr<Stream>> all;
  {
    base::MutexLock g(mu_);
    all.swap(streams_);
  }
  for (auto& [key, stream] : all) stream->Close();
}

void Registry::stopPeer(const std::string& peer) {
  const std::string key = peerKey(peer);
  std::shared_ptr<Stream> stream;
  {
    base::MutexLock g(mu_);
    auto it = streams_.find(key);
    if (it == streams_.end()) return;
    stream = std::move(it->second);
    streams_.erase(it);
  }
  stream->Close();
  env_.audit(fmt::format("webrtc: поток остановлен (peer={})", key));
}

base::Result<std::string> Registry::start(const proto::Msg& offer) {
  const std::string key = peerKey(offer.peerId);
  stopPeer(offer.peerId);  // a new offer replaces the peer's stream
  if (!backend_.supported()) return base::fail("WebRTC-видео не поддерживается на этом компьютере");
  if (auto st = hooks_.checkDisplay(offer.display); !st) return base::fail(st.error());
  const std::optional<uint64_t> period = hooks_.openAccessPeriod();

  Options o;
  o.ICEServers = offer.iceServers;
  o.Source = {offerInt(offer.fps), offerInt(offer.maxWidth), 0, offer.display};
  // The callbacks run on the stream's threads; the stream guarantees none runs once Close has
  // returned, and every stream is closed before the registry goes.
  o.Allow = [this] {
    return env_.screenEnabled() && hooks_.screenViewed("webrtc: видеопоток экрана H.264");
  };
  o.OnICE = [this, peer = offer.peerId](const std::string& candidate) {
    proto::Msg m;
    m.type = "webrtc_ice";
    m.peerId = peer;
    m.candidate = candidate;
    env_.send(m);
  };
  o.OnInput = [this, key](proto::Msg m) {
    if (env_.peerBlocked(key)) return;
    m.peerId = key;  // the stream's own operator, whatever the browser wrote
    hooks_.dispatchInput(std::move(m), key);
  };
  auto started = backend_.start(offer.sdp, std::move(o));
  if (!started) return base::fail(started.error());

  std::shared_ptr<Stream> replaced;
  {
    base::MutexLock g(mu_);
    replaced = std::exchange(streams_[key], started->stream);
  }
  if (replaced) replaced->Close();
  // Access may have been closed, or closed and opened again, while the offer was answered.
  const std::optional<uint64_t> now = hooks_.openAccessPeriod();
  if (!period || !now || *now != *period) {
    stopPeer(key);
    return base::fail("доступ закрыт пользователем");
  }
  if (!env_.audit(fmt::format("webrtc: согласован видеопоток экрана (peer={})", key))) {
    stopPeer(key);
    return base::fail(proto::kAuditUnavailable);
  }
  return std::move(started->answer);
}

bool Registry::streaming() {
  base::MutexLock g(mu_);
  return !streams_.empty();
}

std::vector<std::string> Registry::peers() {
  base::MutexLock g(mu_);
  std::vector<std::string> out;
  for (const auto& [peer, stream] : streams_) out.push_back(peer);
  return out;
}

void Registry::addCandidate(const std::string& peer, const std::string& candidate) {
  std::shared_ptr<Stream> stream;
  {
    base::MutexLock g(mu_);
    auto it = streams_.find(peerKey(peer));
    if (it == streams_.end()) return;
    stream = it->second;
  }
  (void)stream->AddICE(candidate);  // a bad candidate is the operator's problem, not the session's
}

}  // namespace webrtcstream
