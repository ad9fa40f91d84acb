// One WebRTC screen stream per operator, negotiated through the relay: the streams by peer
// key, the gates on frames and input, and the audit lines. What it needs from the agent core
// comes through proto::SessionEnv and RegistryHooks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/proto/msg.h"
#include "internal/proto/session_env.h"
#include "internal/webrtc/stream.h"

namespace webrtcstream {

using StartFunc = std::function<base::Result<Started>(const std::string& offerSDP, Options options)>;

// The stream module's entry points; tests substitute streams of their own.
struct Backend {
  StartFunc start = Start;
  // Whether the display and the H.264 encoder can be used here.
  std::function<bool()> supported = [] { return Supported(); };
};

// What the registry asks of the agent core beyond the session environment. Called from any
// thread (stream threads included), never with the registry's lock held.
struct RegistryHooks {
  // A frame is about to be shown: the core announces that the screen is being watched, and
  // answers whether that is recorded (no frame is sent until it is).
  std::function<bool(std::string detail)> screenViewed = [](std::string) { return false; };
  // One data-channel input message of `peer` for the input pipeline.
  std::function<void(proto::Msg m, std::string peer)> dispatchInput = [](proto::Msg, std::string) {};
  // The access period now, or none while access is closed: a stream whose period ended while
  // its offer was answered is stopped.
  std::function<std::optional<uint64_t>()> openAccessPeriod = [] { return std::nullopt; };
  // Whether the offer's display (empty: the main one) can be streamed; the refusal's text
  // goes back to the operator.
  std::function<base::Status(const std::string& display)> checkDisplay = [](const std::string&) {
    return base::Status{};
  };
};

class Registry {
 public:
  Registry(proto::SessionEnv env, RegistryHooks hooks, Backend backend = {});
  // Closes every stream still registered: no callback of one runs after this.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Answers the operator's offer (a "webrtc_offer") with a new stream that replaces the
  // operator's current one; returns the answer SDP, or why there is no stream.
  base::Result<std::string> start(const proto::Msg& offer) EXCLUDES(mu_);
  // Stops the operator's stream and audits it; nothing when there is none.
  void stopPeer(const std::string& peer) EXCLUDES(mu_);
  // Stops every stream, without audit lines (the session is ending).
  void stopAll() EXCLUDES(mu_);
  // Whether any operator has a stream now.
  bool streaming() EXCLUDES(mu_);
  // The keys of the operators that have a stream now.
  std::vector<std::string> peers() EXCLUDES(mu_);
  // Hands the operator's candidate to its stream; ignored when it has none.
  void addCandidate(const std::string& peer, const std::string& candidate) EXCLUDES(mu_);

 private:
  const proto::SessionEnv env_;
  const RegistryHooks hooks_;
  const Backend backend_;

  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);  // by peer key
};

}  // namespace webrtcstream
