// One operator's WebRTC screen stream: a peer connection answering the operator's offer with
// one H.264 track fed by the video source, the input data channels, and the bitrate and
// key-frame control driven by the receiver's RTCP feedback.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"
#include "internal/proto/msg.h"
#include "internal/webrtc/source.h"

namespace webrtcstream {

// The WebRTC settings a stream is made with; Options::tune may change them.
struct Settings {
  // A peer that stops answering ends the stream after iceFailedTimeout without feedback (the
  // stack's own ICE checks take far longer to notice).
  base::Duration iceDisconnectedTimeout = std::chrono::seconds(4);
  base::Duration iceFailedTimeout = std::chrono::seconds(6);
  base::Duration iceKeepalive = std::chrono::seconds(2);
  bool includeLoopback = false;  // MM_WEBRTC_LOOPBACK=1
  bool relayOnly = false;        // only TURN relay candidates
  base::Duration giveUp = std::chrono::seconds(15);  // no connection by then: the stream closes
};

struct Options {
  std::vector<proto::ICEServer> ICEServers;
  SourceConfig Source;
  std::string MimeType;  // empty: "video/H264"
  // Asked before every frame, on the source's thread; absent: always allowed.
  std::function<bool()> Allow;
  // One local candidate as its JSON object; on a stack thread.
  std::function<void(const std::string&)> OnICE;
  // One input message from a data channel (type "input", no id, no peer id); on a stack thread.
  std::function<void(proto::Msg)> OnInput;
  NewSourceFunc newSource;  // absent: NewSource
  std::function<void(Settings&)> tune;
};

// Callbacks of Options run only while the stream is open: once Close has returned none is
// running and none starts, so they may refer to an owner that outlives that call.
class Stream {
 public:
  virtual ~Stream() = default;
  // Adds the operator's candidate (its JSON object); an empty candidate is accepted and ignored.
  virtual base::Status AddICE(const std::string& candidateJSON) = 0;
  // Idempotent; the peer connection is released in the background.
  virtual void Close() = 0;
  // Asks the source for a key frame, at most once per 500 ms.
  virtual void ForceKeyframe() = 0;
  virtual bool isClosed() const = 0;
};

struct Started {
  std::shared_ptr<Stream> stream;
  std::string answer;  // SDP
};

// Answers the offer; returns once the local description is set (candidates follow via OnICE).
base::Result<Started> Start(const std::string& offerSDP, Options options);

}  // namespace webrtcstream
