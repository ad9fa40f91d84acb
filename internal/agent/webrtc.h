// The agent's view of the WebRTC stream module: the stream type its registry holds, the seam
// that starts one, and the support check behind AgentOps::webrtcSupported.
#pragma once

#include <functional>
#include <string>

#include "internal/webrtc/stream.h"

namespace agent {

using WebRTCStream = webrtcstream::Stream;
using WebRTCStartFunc = std::function<base::Result<webrtcstream::Started>(const std::string& offerSDP,
                                                                          webrtcstream::Options options)>;

// Whether the display and the H.264 encoder can be used here.
inline bool webrtcSupportedNative() { return webrtcstream::Supported(); }

}  // namespace agent
