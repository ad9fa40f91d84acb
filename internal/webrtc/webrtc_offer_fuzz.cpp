// What an operator's browser sends for WebRTC, from anywhere: the bytes as a relay message
// ("webrtc_offer" with its SDP and ICE servers, "webrtc_ice" with its candidate), or, when
// they are no message, as the SDP and the candidate themselves. Whatever is accepted must be
// what the stack can be given safely: a payload type of the offer, one candidate line, ICE
// URIs without anything that could end or split them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/proto/msg.h"
#include "internal/webrtc/stream_logic.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool plainText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string sdp(bytes), candidate(bytes);
  std::vector<proto::ICEServer> servers;
  if (auto m = proto::DecodeMsg(bytes)) {
    sdp = m->sdp;
    candidate = m->candidate;
    servers = m->iceServers;
  }

  for (std::string_view encoding : {"H264", "VP8"}) {
    if (auto pt = webrtcstream::pickPayloadType(sdp, encoding)) {
      check(*pt >= 0 && *pt <= 127 && sdp.find("a=rtpmap:") != std::string::npos);
      (void)webrtcstream::fixAnswer(sdp, *pt, webrtcstream::kH264FormatLine);
    }
  }
  for (int i = -1; i < 3; ++i) {
    auto ice = webrtcstream::mediaIce(sdp, i);
    check(ice.mid.find('\n') == std::string::npos && ice.ufrag.find('\n') == std::string::npos);
  }

  if (auto c = webrtcstream::parseCandidate(candidate); c && *c) {
    const auto& rc = **c;
    check(rc.candidate.starts_with("candidate:") && rc.candidate.size() <= 1024);
    check(std::none_of(rc.candidate.begin(), rc.candidate.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; }));
    check(!rc.mlineIndex || (*rc.mlineIndex >= 0 && *rc.mlineIndex <= 64));
  }

  auto uris = webrtcstream::iceURIs(servers);
  if (uris.stun) check(uris.stun->starts_with("stun://") && plainText(*uris.stun));
  for (const auto& t : uris.turn) check((t.starts_with("turn://") || t.starts_with("turns://")) && plainText(t));
  return 0;
}
