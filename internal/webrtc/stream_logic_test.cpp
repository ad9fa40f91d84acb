#include "internal/webrtc/stream_logic.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace webrtcstream {
namespace {

using namespace std::chrono_literals;

TEST(RtpClock, TicksFromTheFirstFrameWithoutDriftAndAtLeastOnePerFrame) {
  RtpClock c;
  const auto t0 = std::chrono::nanoseconds(987'654'321'000);
  EXPECT_EQ(c.ticks(t0), 0u);
  EXPECT_EQ(c.ticks(t0 + 33ms), 2970u);  // two frames 33 ms apart
  // 1000 frames of 1/30 s truncated to whole microseconds: per-frame truncation would lose
  // ticks, ticks from the origin do not.
  RtpClock d;
  d.ticks(t0);
  uint64_t last = 0;
  for (int i = 1; i <= 1000; ++i) last = d.ticks(t0 + std::chrono::microseconds(i * 33'333));
  EXPECT_EQ(last, 2'999'970u);  // 33.333 s × 90 000
  // Equal or earlier times still advance by one tick each.
  EXPECT_EQ(d.ticks(t0 + std::chrono::microseconds(1000 * 33'333)), 2'999'971u);
  EXPECT_EQ(d.ticks(t0), 2'999'972u);
  // A gap (sharing was off) is kept: RTP time follows the frames' own clock.
  EXPECT_EQ(d.ticks(t0 + 100s), 9'000'000u);
}

TEST(FrameGate, HoldsFramesBackUntilAKeyFrameOnceSharingResumes) {
  FrameGate g;
  struct {
    bool allowed, key;
    FrameGate::Action want;
  } steps[] = {
      {true, true, FrameGate::kSend},    {true, false, FrameGate::kSend},        {false, false, FrameGate::kDrop},
      {false, true, FrameGate::kDrop},   {true, false, FrameGate::kDropAskKey},  {true, false, FrameGate::kDropAskKey},
      {true, true, FrameGate::kSend},    {true, false, FrameGate::kSend},
  };
  int i = 0;
  for (const auto& s : steps) EXPECT_EQ(g.admit(s.allowed, s.key), s.want) << "step " << i++;
}

std::string move(uint32_t seq, const char* action = "mouse_move") {
  return std::string(R"({"type":"x","id":"p9:1","peerId":"p9","action":")") + action + R"(","seq":)" +
         std::to_string(seq) + "}";
}

TEST(InputChannel, MoveChannelTakesOnlyFreshMovesAndDrags) {
  EXPECT_EQ(InputChannel::kindOf("input-move"), InputChannel::kMove);
  EXPECT_EQ(InputChannel::kindOf("input-reliable"), InputChannel::kReliable);
  EXPECT_EQ(InputChannel::kindOf("chat"), std::nullopt);

  InputChannel ch(InputChannel::kMove);
  struct {
    std::string text;
    bool delivered;
  } steps[] = {
      {move(5), true},  {move(4), false}, {move(6), true},  {move(6), false},
      {move(7, "mouse_down"), false},      {move(7, "mouse_drag"), true},
      {move(0), true},  // 0 resets
      {move(1), true},  {"{not json", false}, {"[]", false},
      {move(4294967295u), true}, {move(3), false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    auto m = ch.accept(s.text);
    ASSERT_EQ(m.has_value(), s.delivered);
    if (m) {
      EXPECT_EQ(m->type, "input");
      EXPECT_EQ(m->id, "");
      EXPECT_EQ(m->peerId, "");  // never what the browser wrote
    }
  }
}

TEST(InputChannel, ReliableChannelTakesEveryDecodableMessage) {
  InputChannel ch(InputChannel::kReliable);
  for (auto text : {move(5, "mouse_down"), move(4, "mouse_up"), move(4, "key"), std::string(R"({"action":"text"})")}) {
    EXPECT_TRUE(ch.accept(text)) << text;
  }
  EXPECT_FALSE(ch.accept(R"({"action":5})"));
  EXPECT_FALSE(ch.accept("\xff"));
}

TEST(IceURIs, OnlyStunAndTurnWithEncodedCredentials) {
  std::vector<proto::ICEServer> servers = {
      {{"stun:stun.example.org:19302", "stun:second.example.org"}, "", ""},
      {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349?transport=tcp",
        "TURN:10.0.0.1"},
       "u@ser:x", "p/a ss%?#"},
      {{"turn:no-credentials.example.org"}, "", ""},
      {{"http://evil.example.org", "turn:bad host:1", "turn:h.example.org:99999", "turn:h.example.org:1?x=y",
        "stun:h.example.org?transport=udp", "turn:[::1]:3478", "turn:a@b.example.org",
        "turn:h.example.org:3\xd9\xa3", "turn:h\xc3\xa9.example.org"},  // non-ASCII digits and letters
       "u", "p"},
  };
  IceURIs got = iceURIs(servers);
  ASSERT_TRUE(got.stun);
  EXPECT_EQ(*got.stun, "stun://stun.example.org:19302");
  EXPECT_EQ(got.turn, (std::vector<std::string>{
                          "turn://u%40ser%3Ax:p%2Fa%20ss%25%3F%23@turn.example.org:3478?transport=udp",
                          "turns://u%40ser%3Ax:p%2Fa%20ss%25%3F%23@turn.example.org:5349?transport=tcp",
                          "turn://u%40ser%3Ax:p%2Fa%20ss%25%3F%23@10.0.0.1:3478",
                          "turn://u:p@[::1]:3478",
                      }));
}

TEST(Candidates, BothDirectionsAsJSONObjects) {
  auto out = boost::json::parse(candidateJSON("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "0", 0, "abcd"));
  EXPECT_EQ(out.at("candidate").as_string(), "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host");
  EXPECT_EQ(out.at("sdpMid").as_string(), "0");
  EXPECT_EQ(out.at("sdpMLineIndex").as_int64(), 0);
  EXPECT_EQ(out.at("usernameFragment").as_string(), "abcd");

  auto c = parseCandidate(R"({"candidate":"candidate:2 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"1","sdpMLineIndex":1})");
  ASSERT_TRUE(c);
  ASSERT_TRUE(*c);
  EXPECT_EQ((*c)->candidate, "candidate:2 1 udp 1 127.0.0.1 5000 typ host");
  EXPECT_EQ((*c)->mlineIndex, 1);
  EXPECT_EQ((*c)->mid, "1");
  auto end = parseCandidate(R"({"candidate":"","sdpMid":"0"})");
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  for (const char* bad : {"", "null", "[]", "{", R"({"candidate":5})", R"({"candidate":"candidate:1","sdpMLineIndex":-1})",
                          R"({"candidate":"candidate:1","sdpMLineIndex":1.5})", R"({"candidate":"x 1 udp"})",
                          R"({"candidate":"candidate:1\r\na=evil"})", R"({"candidate":"candidate:1","sdpMid":7})"}) {
    EXPECT_FALSE(parseCandidate(bad)) << bad;
  }
  EXPECT_FALSE(parseCandidate(R"({"candidate":")" + std::string(2000, 'a') + R"("})"));
}

constexpr const char* kOffer =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=ice-ufrag:sess\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 103 106 108\r\na=mid:0\r\na=ice-ufrag:vid1\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 H264/90000\r\na=fmtp:103 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:106 H264/90000\r\na=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:108 H264/90000\r\na=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";

TEST(Sdp, PayloadTypeAnswerAndIceOfTheMedia) {
  EXPECT_EQ(pickPayloadType(kOffer, "H264"), 106);
  EXPECT_EQ(pickPayloadType(kOffer, "VP8"), 96);
  EXPECT_EQ(pickPayloadType("v=0\r\nm=video 9 RTP 103\r\na=rtpmap:103 H264/90000\r\n"
                            "a=fmtp:103 packetization-mode=0\r\n",
                            "H264"),
            std::nullopt);
  EXPECT_EQ(pickPayloadType("", "H264"), std::nullopt);
  EXPECT_EQ(pickPayloadType("m=video 9 RTP 1\r\na=rtpmap:999999999 H264/90000\r\na=rtpmap:x\r\n", "H264"), std::nullopt);
  EXPECT_EQ(pickPayloadType("m=video 9 RTP 1\r\na=rtpmap:1 \xc8\xb2" "64/90000\r\n", "H264"), std::nullopt);

  const std::string answer =
      "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 106\r\na=mid:0\r\na=rtpmap:106 H264/90000\r\n"
      "a=fmtp:106 packetization-mode=1;profile-level-id=42e01f\r\na=ssrc-group:FID 0 42\r\n"
      "a=ssrc:42 msid:mm-screen webrtctransceiver0\r\na=ssrc:42 cname:x\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
  EXPECT_EQ(fixAnswer(answer, 106, kH264FormatLine),
            "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 106\r\na=mid:0\r\na=rtpmap:106 H264/90000\r\n"
            "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028\r\n"
            "a=msid:mm-screen screen\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n");

  EXPECT_EQ(mediaIce(kOffer, 0).mid, "0");
  EXPECT_EQ(mediaIce(kOffer, 0).ufrag, "vid1");
  EXPECT_EQ(mediaIce(kOffer, 1).mid, "1");
  EXPECT_EQ(mediaIce(kOffer, 1).ufrag, "sess");
}

TEST(Sdp, BundledMediaTakeTheTaggedCredentials) {
  // Each m-line with credentials of its own, as an initial offer may have them.
  const std::string offer =
      "v=0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=ice-ufrag:aaaa\r\na=ice-pwd:pwd-a\r\n"
      "a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=ice-ufrag:bbbb\r\na=ice-pwd:pwd-b\r\n"
      "m=audio 9 RTP/AVP 0\r\na=mid:2\r\na=ice-ufrag:cccc\r\na=ice-pwd:pwd-c\r\n";
  const std::string fixed = bundleIceCredentials(offer);
  EXPECT_EQ(fixed,
            "v=0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=ice-ufrag:aaaa\r\na=ice-pwd:pwd-a\r\n"
            "a=candidate:1 1 udp 1 127.0.0.1 5000 typ host\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\na=ice-ufrag:aaaa\r\na=ice-pwd:pwd-a\r\n"
            // Outside the group: left alone.
            "m=audio 9 RTP/AVP 0\r\na=mid:2\r\na=ice-ufrag:cccc\r\na=ice-pwd:pwd-c\r\n");
  EXPECT_EQ(mediaIce(fixed, 1).ufrag, "aaaa");
  // Session-level credentials of the tagged m-line are written where a bundled one has its own.
  EXPECT_EQ(bundleIceCredentials("v=0\r\na=group:BUNDLE 1 0\r\na=ice-ufrag:sess\r\na=ice-pwd:spwd\r\n"
                                 "m=video 9 RTP 1\r\na=mid:0\r\na=ice-ufrag:own\r\na=ice-pwd:opwd\r\n"
                                 "m=application 9 X\r\na=mid:1\r\n"),
            "v=0\r\na=group:BUNDLE 1 0\r\na=ice-ufrag:sess\r\na=ice-pwd:spwd\r\n"
            "m=video 9 RTP 1\r\na=mid:0\r\na=ice-ufrag:sess\r\na=ice-pwd:spwd\r\nm=application 9 X\r\na=mid:1\r\n");
  // A bundled m-line that would fall back to other session-level credentials gets the tagged ones.
  EXPECT_EQ(mediaIce(bundleIceCredentials(kOffer), 1).ufrag, "vid1");
  // No group, or a group naming no m-line: unchanged.
  for (std::string_view same : {std::string_view("v=0\r\nm=video 9 RTP 1\r\na=mid:0\r\n"),
                                std::string_view("v=0\r\na=group:BUNDLE x y\r\nm=video 9 RTP 1\r\na=mid:0\r\n")}) {
    EXPECT_EQ(bundleIceCredentials(same), same);
  }
}

TEST(Loopback, OnlyExactlyOne) {
  EXPECT_TRUE(loopbackRequested("1"));
  for (const char* v : {"true", "", "01", "1 ", "yes"}) EXPECT_FALSE(loopbackRequested(v)) << v;
  EXPECT_FALSE(loopbackRequested(nullptr));
}

}  // namespace
}  // namespace webrtcstream
