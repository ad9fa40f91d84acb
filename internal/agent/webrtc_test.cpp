// The agent's side of WebRTC: offers answered on the relay connection, candidates both ways,
// the stops tied to operators and access, and the core's gates behind the registry's hooks.
// The registry's own rules are tested in internal/webrtc on substitute streams, as here.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/agent/harness.h"
#include "internal/webrtc/fake_stream.h"

namespace agent {

struct AgentTestAccess {
  static void useStreams(Agent& a, webrtcstream::StartFunc start) {
    a.ops_.webrtcSupported = [] { return true; };
    a.ops_.webrtcStart = std::move(start);
  }
  static void setSupported(Agent& a, bool on) {
    a.ops_.webrtcSupported = [on] { return on; };
  }
  static void setScreen(Agent& a, bool on) {
    base::MutexLock g(a.mu_);
    a.shown_.ScreenEnabled = on;
  }
};

namespace {

using testing::Harness;
using testing::msg;
using webrtcstream::testing::FakeStreams;

proto::Msg offer(std::string id, std::string peer, std::string sdp = "sdp") {
  proto::Msg m = msg("webrtc_offer", std::move(id));
  m.peerId = std::move(peer);
  m.sdp = std::move(sdp);
  return m;
}

TEST(WebRTC, OffersCandidatesAndStopsThroughTheSessionLoop) {
  Harness h;
  FakeStreams streams;
  AgentTestAccess::useStreams(*h.agent, streams.func());
  auto c = h.openWithCode();

  c->send(offer("p1:1", "p1", "one"));
  auto r = c->reply("p1:1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "webrtc_answer");
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->peerId, "p1");
  EXPECT_EQ(r->sdp, "answer-for-one");
  EXPECT_TRUE(h.audited("webrtc: согласован видеопоток экрана (peer=p1)"));

  // Candidates from the relay reach the peer's stream; empty ones and unknown peers are ignored.
  proto::Msg ice = msg("webrtc_ice");
  ice.peerId = "p1";
  ice.candidate = R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":0})";
  c->send(ice);
  proto::Msg empty = ice;
  empty.candidate.clear();
  c->send(empty);
  ice.peerId = "p7";
  c->send(ice);
  // An empty peer id is the peer "default"; its candidates go out on the relay connection
  // with an empty peer id, as JSON objects.
  c->send(offer("d:1", ""));
  ASSERT_TRUE(c->reply("d:1"));  // the session loop has handled everything before
  EXPECT_EQ(streams.at(0).stream->received(), std::vector<std::string>{ice.candidate});
  EXPECT_TRUE(h.audited("webrtc: согласован видеопоток экрана (peer=default)"));
  streams.at(1).options.OnICE(R"({"candidate":"candidate:9 1 udp 5 127.0.0.1 7 typ host","sdpMid":"0"})");
  ASSERT_TRUE(c->waitFor([](const std::vector<proto::Msg>& w) {
    return std::any_of(w.begin(), w.end(), [](const proto::Msg& m) { return m.type == "webrtc_ice"; });
  }));
  for (const auto& m : c->written()) {
    if (m.type != "webrtc_ice") continue;
    EXPECT_EQ(m.peerId, "");
    EXPECT_EQ(boost::json::parse(m.candidate).at("sdpMid").as_string(), "0");
  }

  // One operator leaving stops that operator's stream; closing access stops the others.
  proto::Msg left = msg("operator_disconnected");
  left.peerId = "p1";
  c->send(left);
  EXPECT_TRUE(h.audited("webrtc: поток остановлен (peer=p1)"));
  EXPECT_TRUE(testing::eventually([&] { return streams.at(0).stream->closes == 1; }));
  EXPECT_EQ(streams.at(1).stream->closes, 0);
  h.agent->CloseAccess();
  EXPECT_TRUE(testing::eventually([&] { return streams.at(1).stream->closes == 1; }));
  auto lines = h.auditLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "webrtc: поток остановлен (peer=default)"), 0);
}

TEST(WebRTC, RefusalsAreAnsweredAndAudited) {
  Harness h;
  FakeStreams streams;
  AgentTestAccess::useStreams(*h.agent, streams.func());
  auto c = h.openWithCode();
  streams.fail = "webrtcstream: неподдерживаемый кодек video/AV1";
  c->send(offer("p1:1", "p1"));
  auto r = c->reply("p1:1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "webrtc_answer");
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "webrtcstream: неподдерживаемый кодек video/AV1");
  EXPECT_TRUE(h.audited("webrtc: отказ: webrtcstream: неподдерживаемый кодек video/AV1"));
  streams.fail.clear();

  AgentTestAccess::setSupported(*h.agent, false);
  c->send(offer("p1:2", "p1"));
  r = c->reply("p1:2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "WebRTC-видео не поддерживается на этом компьютере");
  AgentTestAccess::setSupported(*h.agent, true);

  // The user closes access and opens it again while the offer is being answered: the stream
  // belongs to the old access period even though access is open now.
  streams.during = [&] {
    streams.during = nullptr;
    h.agent->CloseAccess();
    h.agent->OpenAccess();
  };
  c->send(offer("p1:3", "p1"));
  EXPECT_TRUE(h.audited("webrtc: отказ: доступ закрыт пользователем"));
  EXPECT_TRUE(h.audited("webrtc: поток остановлен (peer=p1)"));
  EXPECT_EQ(streams.at(0).stream->closes, 1);
}

TEST(WebRTC, ScreenSharingGatesFramesAndTheControlLockGatesInput) {
  Harness h;
  FakeStreams streams;
  AgentTestAccess::useStreams(*h.agent, streams.func());
  auto c = h.openWithCode();
  c->send(offer("p1:1", "p1"));
  ASSERT_TRUE(c->reply("p1:1"));
  auto o = streams.at(0).options;

  auto viewing = [&] {
    auto t = h.feedTexts();
    return std::count(t.begin(), t.end(), "Специалист просматривает экран");
  };
  AgentTestAccess::setScreen(*h.agent, false);
  EXPECT_FALSE(o.Allow());
  EXPECT_EQ(viewing(), 0);  // nothing is shown, nothing announced
  AgentTestAccess::setScreen(*h.agent, true);
  EXPECT_TRUE(o.Allow());
  EXPECT_TRUE(o.Allow());
  auto feed = h.agent->Snapshot().Feed;
  EXPECT_EQ(std::count_if(feed.begin(), feed.end(),
                          [](const EventPtr& e) {
                            return e->Text == "Специалист просматривает экран" &&
                                   e->Detail == "webrtc: видеопоток экрана H.264";
                          }),
            1);

  // Data-channel input reaches the input pipeline as the stream's own operator.
  proto::Msg move = msg("input");
  move.action = "mouse_move";
  move.peerId = "p9";  // what a browser might claim: replaced
  o.OnInput(move);
  ASSERT_TRUE(h.waitInjected(1));
  EXPECT_EQ(h.injected()[0].action, "mouse_move");
  EXPECT_EQ(h.injected()[0].peerId, "p1");

  // Another operator holds the control lock: the input is dropped.
  proto::Msg lock = msg("control_lock", "lk");
  lock.locked = true;
  lock.epoch = 1;
  lock.allowPeers = {"p2"};
  c->send(lock);
  ASSERT_TRUE(c->reply("lk"));
  proto::Msg click = msg("input");
  click.action = "mouse_down";
  o.OnInput(click);
  // Input runs in order: once the lock is lifted, a move behind the click is the next one
  // injected only if the click was dropped.
  lock.id = "unlk";
  lock.locked = false;
  lock.epoch = 2;
  lock.allowPeers.clear();
  c->send(lock);
  ASSERT_TRUE(c->reply("unlk"));
  o.OnInput(move);
  ASSERT_TRUE(h.waitInjected(2));
  auto injected = h.injected();
  ASSERT_EQ(injected.size(), 2u);
  EXPECT_EQ(injected[1].action, "mouse_move");
}

}  // namespace
}  // namespace agent
