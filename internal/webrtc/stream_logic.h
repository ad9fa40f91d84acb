// The stream's rules that do not depend on the WebRTC stack: RTP time, the screen-sharing gate,
// the input data channels, ICE server URIs and candidates, and the SDP details we set.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/proto/msg.h"

namespace webrtcstream {

inline constexpr const char* kH264FormatLine = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028";
inline constexpr const char* kTrackID = "screen";
inline constexpr const char* kStreamID = "mm-screen";

// RTP time at 90 kHz from the frames' presentation times: ticks since the first frame's PTS,
// computed in integers from that origin (no drift from truncating each step), and at least one
// tick more for every frame.
class RtpClock {
 public:
  uint64_t ticks(std::chrono::nanoseconds pts);

 private:
  std::optional<std::chrono::nanoseconds> first_;
  uint64_t last_ = 0;
};

// Frames are held back while sharing is off and, once it is on again, until a key frame.
class FrameGate {
 public:
  enum Action { kSend, kDrop, kDropAskKey };
  Action admit(bool allowed, bool key);

 private:
  bool blocked_ = false;
};

// One input data channel: "input-move" takes only moves and drags in sequence order,
// "input-reliable" every decodable message. Thread-safe.
class InputChannel {
 public:
  enum Kind { kMove, kReliable };
  static std::optional<Kind> kindOf(std::string_view label);
  explicit InputChannel(Kind kind) : kind_(kind) {}
  // The message to hand on (type "input", no id, no peer id), or nullopt to drop it.
  std::optional<proto::Msg> accept(std::string_view text) EXCLUDES(mu_);

 private:
  const Kind kind_;
  base::Mutex mu_;
  uint32_t lastSeq_ GUARDED_BY(mu_) = 0;
};

// ICE servers as the stack takes them. Only stun:, turn: and turns: URIs are used; TURN
// credentials are percent-encoded into the URI. The result holds secrets: never log it.
struct IceURIs {
  std::optional<std::string> stun;  // the first STUN server
  std::vector<std::string> turn;
};
IceURIs iceURIs(const std::vector<proto::ICEServer>& servers);

// A local candidate as the JSON object the browser takes.
std::string candidateJSON(std::string_view candidate, std::string_view mid, int mlineIndex, std::string_view ufrag);
// A remote candidate from its JSON object; an empty candidate (end of candidates) is nullopt.
struct RemoteCandidate {
  std::string candidate;
  std::optional<int> mlineIndex;
  std::string mid;
};
base::Result<std::optional<RemoteCandidate>> parseCandidate(std::string_view json);

// The offer's payload type to answer with: for H.264 the packetization-mode=1 entry, constrained
// baseline first; nullopt when the offer has none.
std::optional<int> pickPayloadType(std::string_view offerSDP, std::string_view encodingName);
// The answer as we send it: the format line for `pt`, the track and stream ids and no SSRC
// lines on the video section.
std::string fixAnswer(std::string_view answerSDP, int pt, std::string_view formatLine);
// The mid and ICE user name fragment of the m-line with this index.
struct MediaIce {
  std::string mid, ufrag;
};
MediaIce mediaIce(std::string_view sdp, int mlineIndex);
// The offer with every m-line of a BUNDLE group carrying the ICE credentials of the group's
// tagged (first) m-line. An initial offer may give each bundled m-line credentials of its own;
// the tagged one's transport is the one the bundle uses, and webrtcbin refuses differing ones.
std::string bundleIceCredentials(std::string_view offerSDP);

// MM_WEBRTC_LOOPBACK: exactly "1" turns loopback candidates on.
bool loopbackRequested(const char* value);

}  // namespace webrtcstream
