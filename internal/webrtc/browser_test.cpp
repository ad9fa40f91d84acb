// The stream against a real headless Chromium: negotiation, decoding, picture-loss recovery,
// input over both data channels, the end of the stream when the browser goes, and TURN.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "internal/webrtc/browser_peer.h"
#include "internal/webrtc/encoder.h"
#include "internal/webrtc/stream.h"

namespace webrtcstream {
namespace {

using namespace std::chrono_literals;
using testing::Chromium;

// Before any thread exists: a network of our own, and loopback candidates.
const bool kPrivateNetwork = [] {
  setenv("MM_WEBRTC_LOOPBACK", "1", 1);
  return testing::enterPrivateNetwork();
}();

// The real X11 source behind a tap: counts key-frame requests and can hold frames back.
struct Tap {
  std::atomic<int> keyRequests{0};
  std::atomic<bool> pass{true};
  std::atomic<int> frames{0};
};

class TappedSource final : public Source, public BitrateSetter {
 public:
  TappedSource(SourcePtr real, std::shared_ptr<Tap> tap) : real_(std::move(real)), tap_(std::move(tap)) {}
  void Close() override { real_->Close(); }
  void ForceKeyframe() override {
    ++tap_->keyRequests;
    real_->ForceKeyframe();
  }
  void SetBitrate(int bps) override {
    if (auto* s = dynamic_cast<BitrateSetter*>(real_.get())) s->SetBitrate(bps);
  }

 private:
  SourcePtr real_;
  std::shared_ptr<Tap> tap_;
};

NewSourceFunc tappedSource(std::shared_ptr<Tap> tap) {
  return [tap](const SourceConfig& c, FrameSink sink) -> base::Result<SourcePtr> {
    auto real = NewSource(c, [tap, sink](Frame f) {
      if (!f.Closed && !tap->pass) {
        // Held back: a key frame leaves only its parameter sets, as if its picture were lost
        // on the way; other frames are dropped.
        if (!f.Key) return;
        std::string sets;
        const auto units = splitAnnexB(f.Data);
        for (auto unit : *units) {
          if (nalType(unit) == 7 || nalType(unit) == 8) sets.append("\0\0\0\1", 4).append(unit);
        }
        f.Data = std::move(sets);
        f.Key = false;
      }
      ++tap->frames;
      sink(std::move(f));
    });
    if (!real) return real;
    return SourcePtr(std::make_shared<TappedSource>(*real, tap));
  };
}

// One browser peer and one stream, with the signalling in between.
class Session {
 public:
  std::unique_ptr<Chromium> browser;
  std::shared_ptr<Stream> stream;
  std::string answer;
  std::shared_ptr<Tap> tap = std::make_shared<Tap>();

  std::mutex mu;
  std::deque<std::string> localCandidates;  // guarded by mu
  std::vector<proto::Msg> inputs;           // guarded by mu

  ~Session() {
    if (stream) stream->Close();
  }

  void open(const std::string& rtcConfig, Options o = {}) {
    auto b = Chromium::launch();
    ASSERT_TRUE(b) << b.error().text();
    browser = std::move(*b);
    auto offer = browser->eval("peer.start(" + rtcConfig + ")");
    ASSERT_TRUE(offer) << offer.error().text();
    o.newSource = tappedSource(tap);
    o.OnICE = [this](const std::string& c) {
      std::lock_guard g(mu);
      localCandidates.push_back(c);
    };
    o.OnInput = [this](proto::Msg m) {
      std::lock_guard g(mu);
      inputs.push_back(std::move(m));
    };
    auto started = Start(std::string(offer->as_string()), std::move(o));
    ASSERT_TRUE(started) << started.error().text();
    stream = started->stream;
    answer = started->answer;
    auto set = browser->eval("peer.answer(" + boost::json::serialize(boost::json::value(answer)) + ")");
    ASSERT_TRUE(set) << set.error().text();
  }

  // Hands candidates across in both directions.
  void pump() {
    std::deque<std::string> mine;
    {
      std::lock_guard g(mu);
      mine.swap(localCandidates);
    }
    for (const auto& c : mine) {
      auto r = browser->eval("peer.addCandidate(" + boost::json::serialize(boost::json::value(c)) + ")");
      EXPECT_TRUE(r) << r.error().text();
    }
    auto theirs = browser->eval("peer.takeCandidates()");
    ASSERT_TRUE(theirs);
    for (const auto& c : theirs->as_array()) EXPECT_TRUE(stream->AddICE(std::string(c.as_string())));
  }

  // Pumps candidates until the page expression is truthy.
  boost::json::value until(const std::string& expr, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pump();
      auto v = browser->eval(expr);
      EXPECT_TRUE(v) << v.error().text();
      if (!v) return {};
      if (v->is_bool() ? v->as_bool() : !v->is_null()) return *v;
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "timed out: " << expr;
        return {};
      }
      std::this_thread::sleep_for(30ms);
    }
  }

  boost::json::object video() {
    auto v = browser->eval("peer.video()");
    EXPECT_TRUE(v);
    return v ? v->as_object() : boost::json::object{};
  }

  std::vector<proto::Msg> inputsSoFar() {
    std::lock_guard g(mu);
    return inputs;
  }
};

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// Keeps the screen changing (30 colour changes per second) while it lives.
class ChangingScreen {
 public:
  ChangingScreen() : painter_(testing::ScreenPainter::open()) {
    if (!painter_) return;
    thread_ = std::thread([this] {
      for (uint32_t i = 0; !stop_; ++i) {
        painter_->fillRect(int(i * 37 % 1600), int(i * 23 % 900), 320, 180, 0x204060 + i * 0x030507);
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  ~ChangingScreen() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return painter_ != nullptr; }

 private:
  std::unique_ptr<testing::ScreenPainter> painter_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::findOnPath("chromium").empty()) GTEST_SKIP() << "no chromium";
    if (!Supported()) GTEST_SKIP() << "no display or encoder";
    if (!kPrivateNetwork) std::cerr << "note: no private network namespace; loopback is used all the same\n";
  }
};

TEST_F(Browser, StreamsDecodesTakesInputAndEndsWhenThePageCloses) {
  ChangingScreen screen;
  ASSERT_TRUE(screen.ok());
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.open("{}"));
  EXPECT_NE(s.answer.find(" level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028\r\n"),
            std::string::npos)
      << s.answer;
  s.until("peer.state === 'connected'");
  // The browser names its receiving track itself; the stream id is ours.
  EXPECT_NE(s.answer.find("a=msid:mm-screen screen\r\n"), std::string::npos) << s.answer;
  s.until("peer.trackId !== undefined");
  EXPECT_EQ(boost::json::serialize(*s.browser->eval("peer.streamIds")), R"(["mm-screen"])");

  s.until("peer.video().then((v) => v.framesDecoded >= 30)");
  // The decoded pictures reach the track: the video element plays them.
  s.until("document.getElementById('v').readyState >= 2 && document.getElementById('v').videoWidth === 1920");
  auto v = s.video();
  EXPECT_EQ(v["width"].as_int64(), 1920);
  EXPECT_EQ(v["height"].as_int64(), 1080);
  EXPECT_GE(v["keyFramesDecoded"].as_int64(), 1);

  // Input: on the move channel 5, 4, 6 give 5 and 6, and a button there is dropped; the
  // reliable channel delivers everything decodable.
  s.until("peer.channelsOpen()");
  ASSERT_TRUE(s.browser->eval(R"(
    for (const seq of [5, 4, 6]) peer.move.send(JSON.stringify({type: 'input', action: 'mouse_move', x: 0.5, y: 0.25, seq, peerId: 'p666', id: 'x'}));
    peer.move.send(JSON.stringify({type: 'input', action: 'mouse_down', seq: 9}));
    peer.move.send('not json');
    peer.reliable.send(JSON.stringify({type: 'input', action: 'mouse_down', button: 'left', x: 0.5, y: 0.25}));
    peer.reliable.send(JSON.stringify({type: 'input', action: 'key', key: 'a'}));
    true)"));
  ASSERT_TRUE(eventually([&] { return s.inputsSoFar().size() >= 4; }, 5s));
  std::this_thread::sleep_for(200ms);
  auto in = s.inputsSoFar();
  ASSERT_EQ(in.size(), 4u);
  std::vector<std::string> moves, others;
  for (const auto& m : in) {
    EXPECT_EQ(m.type, "input");
    EXPECT_EQ(m.id, "");
    EXPECT_EQ(m.peerId, "");
    (m.action == "mouse_move" ? moves : others).push_back(m.action + " " + std::to_string(m.seq));
  }
  EXPECT_EQ(moves, (std::vector<std::string>{"mouse_move 5", "mouse_move 6"}));
  EXPECT_EQ(others, (std::vector<std::string>{"mouse_down 0", "key 0"}));

  // The operator closes the connection: the stream ends within seconds.
  ASSERT_TRUE(s.browser->eval("peer.pc.close(), true"));
  EXPECT_TRUE(eventually([&] { return s.stream->isClosed(); }, 8s));
}

TEST_F(Browser, PictureLossIsAnsweredWithAKeyFrame) {
  ChangingScreen screen;
  Session s;
  s.tap->pass = false;  // the pictures of the key frames sent on connecting never arrive
  ASSERT_NO_FATAL_FAILURE(s.open("{}"));
  s.until("peer.state === 'connected'");
  std::this_thread::sleep_for(1200ms);  // the connect burst is over
  s.tap->pass = true;  // delta frames arrive first: the browser asks for a picture
  s.until("peer.video().then((v) => v.pliCount >= 1 && v.keyFramesDecoded >= 1 && v.framesDecoded >= 10)");
  // Beyond the three of the connect burst, the browser's requests were answered. (Whether before
  // or after the pictures were let through depends on when its first request came: a key frame
  // asked for while they were held back may be the one that gets through.)
  constexpr int kConnectBurst = 3;
  EXPECT_GT(s.tap->keyRequests, kConnectBurst) << boost::json::serialize(s.video());
}

TEST_F(Browser, AStillScreenKeepsTheStreamAndAVanishedBrowserEndsIt) {
  Session s;
  ASSERT_NO_FATAL_FAILURE(s.open("{}"));
  s.until("peer.state === 'connected'");
  s.until("peer.video().then((v) => v.framesDecoded >= 1)");
  // Nothing changes on the screen: almost nothing is sent, yet the receiver's reports go on.
  std::this_thread::sleep_for(8s);
  EXPECT_FALSE(s.stream->isClosed());
  EXPECT_LT(s.tap->frames.load(), 20);
  s.browser->kill();
  EXPECT_TRUE(eventually([&] { return s.stream->isClosed(); }, 10s));
}

TEST_F(Browser, NoConnectionWithinTheGiveUpTimeClosesTheStream) {
  auto b = Chromium::launch();
  ASSERT_TRUE(b);
  auto offer = (*b)->eval("peer.start({})");
  ASSERT_TRUE(offer);
  Options o;
  o.newSource = tappedSource(std::make_shared<Tap>());
  o.tune = [](Settings& st) { st.giveUp = 1s; };
  auto started = Start(std::string(offer->as_string()), std::move(o));  // candidates never exchanged
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->stream->isClosed());
  EXPECT_TRUE(eventually([&] { return started->stream->isClosed(); }, 5s));
}

TEST_F(Browser, TurnOnly) {
  auto turn = testing::TurnServer::start("operator", "s3cr:et/+");
  ASSERT_TRUE(turn) << turn.error().text();
  const std::string url = "turn:127.0.0.1:" + std::to_string((*turn)->port());
  ChangingScreen screen;
  Session s;
  Options o;
  o.ICEServers = {{{url}, "operator", "s3cr:et/+"}};
  o.tune = [](Settings& st) { st.relayOnly = true; };
  ASSERT_NO_FATAL_FAILURE(s.open(R"({iceServers: [{urls: ')" + url +
                                     R"(', username: 'operator', credential: 's3cr:et/+'}], iceTransportPolicy: 'relay'})",
                                 std::move(o)));
  s.until("peer.state === 'connected'", 20s);
  s.until("peer.video().then((v) => v.framesDecoded >= 10)");
  EXPECT_EQ(s.browser->eval("peer.localCandidateType()")->as_string(), "relay");
}

TEST(Start, RefusesUnknownCodecsAndOffersWithoutTheCodec) {
  Options o;
  o.MimeType = "video/AV1";
  auto r = Start("v=0\r\n", o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "webrtcstream: неподдерживаемый кодек video/AV1");
  auto none = Start("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n", Options{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "webrtcstream: в предложении нет видео H264");
}

}  // namespace
}  // namespace webrtcstream
