// The per-operator registry against substitute streams and a recording core: keys and
// replacement, the callbacks' gates, the audit lines, and access closing during negotiation.
// The real stream meets a real browser in browser_test.cpp.
#include "internal/webrtc/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "internal/webrtc/fake_stream.h"

namespace webrtcstream {
namespace {

using testing::FakeStreams;

// What the agent core would be: everything the registry calls, recorded.
struct Core {
  std::mutex mu;
  // ---- guarded by mu
  std::vector<std::string> audit;
  std::vector<proto::Msg> sent;
  std::vector<std::string> viewed;
  std::vector<std::pair<proto::Msg, std::string>> inputs;
  std::set<std::string> blocked;
  std::optional<uint64_t> period = 1;
  // ----
  std::atomic<bool> screen{true};
  std::atomic<bool> logWorks{true};  // the audit log records the lines
  std::atomic<bool> supported{true};

  template <class F>
  auto locked(F f) {
    std::lock_guard g(mu);
    return f();
  }
  proto::SessionEnv env() {
    proto::SessionEnv e;
    e.audit = [this](std::string line) {
      if (!logWorks) return false;
      locked([&] { audit.push_back(std::move(line)); });
      return true;
    };
    e.send = [this](const proto::Msg& m) { locked([&] { sent.push_back(m); }); };
    e.screenEnabled = [this] { return screen.load(); };
    e.peerBlocked = [this](std::string_view peer) {
      std::lock_guard g(mu);
      return blocked.count(std::string(peer)) > 0;
    };
    return e;
  }
  RegistryHooks hooks() {
    RegistryHooks h;
    h.screenViewed = [this](std::string detail) {
      if (!logWorks) return false;
      locked([&] { viewed.push_back(std::move(detail)); });
      return true;
    };
    h.dispatchInput = [this](proto::Msg m, std::string peer) {
      locked([&] { inputs.emplace_back(std::move(m), std::move(peer)); });
    };
    h.openAccessPeriod = [this] {
      std::lock_guard g(mu);
      return period;
    };
    return h;
  }
  Backend backend(FakeStreams& streams) {
    return {streams.func(), [this] { return supported.load(); }};
  }
};

proto::Msg offer(std::string peer, std::string sdp = "sdp") {
  proto::Msg m;
  m.type = "webrtc_offer";
  m.peerId = std::move(peer);
  m.sdp = std::move(sdp);
  return m;
}

class RegistryTest : public ::testing::Test {
 protected:
  std::vector<std::string> auditLines() {
    return core.locked([&] { return core.audit; });
  }

  Core core;
  FakeStreams streams;
  Registry registry{core.env(), core.hooks(), core.backend(streams)};  // last: closes first
};

TEST_F(RegistryTest, OffersAreAnsweredRegisteredByPeerAndReplaced) {
  proto::Msg first = offer("p1", "one");
  first.fps = 100;
  first.maxWidth = 1280;
  first.iceServers = {{{"turn:turn.example.org"}, "u", "p"}};
  auto answer = registry.start(first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "answer-for-one");
  auto s1 = streams.at(0);
  EXPECT_EQ(s1.sdp, "one");
  EXPECT_EQ(s1.options.Source, (SourceConfig{100, 1280, 0}));  // defaults applied by the stream
  EXPECT_EQ(s1.options.ICEServers, first.iceServers);
  EXPECT_EQ(s1.options.MimeType, "");

  // Candidates reach the peer's stream; unknown peers are ignored.
  const std::string cand = R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":0})";
  registry.addCandidate("p1", cand);
  registry.addCandidate("p7", cand);
  // The same peer offers again: the first stream is closed and audited before the answer.
  ASSERT_TRUE(registry.start(offer("p1", "two")));
  EXPECT_EQ(s1.stream->closes, 1);
  EXPECT_EQ(s1.stream->received(), std::vector<std::string>{cand});
  EXPECT_EQ(auditLines(), (std::vector<std::string>{"webrtc: согласован видеопоток экрана (peer=p1)",
                                                    "webrtc: поток остановлен (peer=p1)",
                                                    "webrtc: согласован видеопоток экрана (peer=p1)"}));

  // An empty peer id is the peer "default"; candidates go out with the peer id as offered.
  ASSERT_TRUE(registry.start(offer("")));
  EXPECT_EQ(auditLines().back(), "webrtc: согласован видеопоток экрана (peer=default)");
  registry.addCandidate("default", cand);
  EXPECT_EQ(streams.at(2).stream->received(), std::vector<std::string>{cand});
  streams.at(2).options.OnICE(R"({"candidate":"candidate:9 1 udp 5 127.0.0.1 7 typ host","sdpMid":"0"})");
  streams.at(1).options.OnICE("{}");
  {
    std::lock_guard g(core.mu);
    ASSERT_EQ(core.sent.size(), 2u);
    EXPECT_EQ(core.sent[0].type, "webrtc_ice");
    EXPECT_EQ(core.sent[0].peerId, "");
    EXPECT_EQ(core.sent[0].candidate,
              R"({"candidate":"candidate:9 1 udp 5 127.0.0.1 7 typ host","sdpMid":"0"})");
    EXPECT_EQ(core.sent[1].peerId, "p1");
  }

  // One operator leaving stops that operator's stream; the session's end stops the others
  // without an audit line each.
  registry.stopPeer("p1");
  EXPECT_EQ(auditLines().back(), "webrtc: поток остановлен (peer=p1)");
  EXPECT_EQ(streams.at(1).stream->closes, 1);
  EXPECT_EQ(streams.at(2).stream->closes, 0);
  const size_t audited = auditLines().size();
  registry.stopPeer("p1");  // gone already: nothing to say
  registry.stopAll();
  EXPECT_EQ(streams.at(2).stream->closes, 1);
  EXPECT_EQ(auditLines().size(), audited);
  registry.addCandidate("default", cand);
  EXPECT_EQ(streams.at(2).stream->received().size(), 1u);
}

TEST_F(RegistryTest, OfferNumbersReachTheSourceWithinRange) {
  struct Case {
    int64_t fps, maxWidth;
    SourceConfig want;
  } cases[] = {
      {0, 0, {0, 0, 0}},  // absent: the stream's defaults
      {-5, -1, {-1, -1, 0}},
      {5'000'000'000, 1'000'001, {1'000'000, 1'000'000, 0}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    proto::Msg m = offer("p1");
    m.fps = cases[i].fps;
    m.maxWidth = cases[i].maxWidth;
    ASSERT_TRUE(registry.start(m));
    EXPECT_EQ(streams.at(i).options.Source, cases[i].want) << "case " << i;
  }
}

TEST_F(RegistryTest, RefusalsLeaveThePeerWithoutAStream) {
  ASSERT_TRUE(registry.start(offer("p1", "one")));
  // A refused offer still ends the stream it would have replaced.
  streams.fail = "webrtcstream: неподдерживаемый кодек video/AV1";
  auto r = registry.start(offer("p1", "two"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "webrtcstream: неподдерживаемый кодек video/AV1");
  EXPECT_EQ(streams.at(0).stream->closes, 1);
  EXPECT_EQ(auditLines().back(), "webrtc: поток остановлен (peer=p1)");

  streams.fail.clear();
  core.supported = false;
  r = registry.start(offer("p1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "WebRTC-видео не поддерживается на этом компьютере");
  EXPECT_EQ(streams.count(), 1u);  // never started
  const size_t audited = auditLines().size();
  registry.stopPeer("p1");
  EXPECT_EQ(auditLines().size(), audited);

  // A stream the audit log cannot record is closed, not answered.
  core.supported = true;
  core.logWorks = false;
  r = registry.start(offer("p1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "журнал аудита недоступен: действие отклонено");
  EXPECT_EQ(streams.at(1).stream->closes, 1);
  EXPECT_FALSE(registry.streaming());
}

TEST_F(RegistryTest, AccessEndingDuringNegotiationStopsTheStream) {
  struct Case {
    const char* name;
    std::optional<uint64_t> before, after;
  } cases[] = {
      {"closed", 1, std::nullopt},
      {"closed and opened again", 1, 2},
      {"opened while closed", std::nullopt, 2},
      {"still closed", std::nullopt, std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    core.locked([&] { core.period = c.before; });
    streams.during = [&] { core.locked([&] { core.period = c.after; }); };
    auto r = registry.start(offer("p1"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "доступ закрыт пользователем") << c.name;
    EXPECT_EQ(streams.at(i).stream->closes, 1) << c.name;
    EXPECT_EQ(auditLines().back(), "webrtc: поток остановлен (peer=p1)") << c.name;
  }
  streams.during = nullptr;
  const auto lines = auditLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "webrtc: согласован видеопоток экрана (peer=p1)"), 0);
}

TEST_F(RegistryTest, ScreenSharingGatesFramesAndTheControlLockGatesInput) {
  ASSERT_TRUE(registry.start(offer("p1")));
  ASSERT_TRUE(registry.start(offer("")));
  auto o = streams.at(0).options;

  core.screen = false;
  EXPECT_FALSE(o.Allow());
  EXPECT_TRUE(core.locked([&] { return core.viewed.empty(); }));  // nothing shown, nothing announced
  core.screen = true;
  EXPECT_TRUE(o.Allow());
  EXPECT_TRUE(o.Allow());  // saying it once per session is the core's business
  EXPECT_EQ(core.locked([&] { return core.viewed; }),
            (std::vector<std::string>{"webrtc: видеопоток экрана H.264", "webrtc: видеопоток экрана H.264"}));
  // While the audit log fails, no frame goes out, and they do again once it records.
  core.logWorks = false;
  EXPECT_FALSE(o.Allow());
  core.logWorks = true;
  EXPECT_TRUE(o.Allow());

  // Data-channel input reaches the input pipeline as the stream's own operator.
  proto::Msg move;
  move.type = "input";
  move.action = "mouse_move";
  move.peerId = "p9";  // what a browser might claim: replaced
  o.OnInput(move);
  streams.at(1).options.OnInput(move);
  // The control lock excludes p1: its input is dropped, the other operator's is not.
  core.locked([&] { core.blocked = {"p1"}; });
  o.OnInput(move);
  streams.at(1).options.OnInput(move);
  std::lock_guard g(core.mu);
  ASSERT_EQ(core.inputs.size(), 3u);
  EXPECT_EQ(core.inputs[0].first.action, "mouse_move");
  EXPECT_EQ(core.inputs[0].first.peerId, "p1");
  EXPECT_EQ(core.inputs[0].second, "p1");
  EXPECT_EQ(core.inputs[1].first.peerId, "default");
  EXPECT_EQ(core.inputs[1].second, "default");
  EXPECT_EQ(core.inputs[2].second, "default");
}

// Offers, candidates and stops of several operators at once: every stream ends up closed
// exactly once, the last by the registry going, and none is left running or closed twice.
TEST(Registry, ConcurrentOffersAndStopsCloseEveryStreamOnce) {
  Core core;
  FakeStreams streams;
  {
    Registry registry(core.env(), core.hooks(), core.backend(streams));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        const std::string peer = t % 2 ? "p1" : "p2";
        for (int i = 0; i < 50; ++i) {
          (void)registry.start(offer(peer));
          registry.addCandidate(peer, "{}");
          if (i % 7 == t) registry.stopPeer(peer);
          if (i % 17 == t) registry.stopAll();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  ASSERT_EQ(streams.count(), 300u);
  for (size_t i = 0; i < streams.count(); ++i) EXPECT_EQ(streams.at(i).stream->closes, 1) << "stream " << i;
}

}  // namespace
}  // namespace webrtcstream
