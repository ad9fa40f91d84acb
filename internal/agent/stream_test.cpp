// The relay stream task against substitute captures, a recording connection and a fake clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>

#include "internal/agent/agent.h"
#include "internal/capture/screen.h"
#include "internal/agent/testing.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// One binary frame as the viewer reads it.
struct Sent {
  std::string magic;
  uint16_t logicalW, logicalH, w, h, frameW, frameH, x, y;
  uint32_t seq;
  std::string jpeg;
};

uint16_t be16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1])); }
uint32_t be32(const std::string& s, size_t at) { return uint32_t(be16(s, at)) << 16 | be16(s, at + 2); }

Sent parse(const std::string& b) {
  Sent f{};
  f.magic = b.substr(0, 4);
  f.logicalW = be16(b, 4);
  f.logicalH = be16(b, 6);
  if (f.magic == "MMF1") {
    f.w = f.frameW = be16(b, 8);
    f.h = f.frameH = be16(b, 10);
    f.seq = be32(b, 12);
    f.jpeg = b.substr(16);
  } else {
    f.frameW = be16(b, 8), f.frameH = be16(b, 10), f.x = be16(b, 12), f.y = be16(b, 14);
    f.w = be16(b, 16), f.h = be16(b, 18);
    f.seq = be32(b, 20);
    f.jpeg = b.substr(24);
  }
  return f;
}

// The relay side: records binary frames; writes can be made to fail.
class RecordingConn final : public ws::Conn {
 public:
  base::Result<ws::Message> ReadMessage() override { return base::fail("EOF"); }
  base::Status WriteMessage(bool binary, std::string_view payload) override {
    std::lock_guard g(mu_);
    if (failWrites_) return base::fail("broken pipe");
    if (binary) frames_.push_back(parse(std::string(payload)));
    return {};
  }
  base::Status Ping() override { return {}; }
  base::Status Close() override { return {}; }

  void failWrites() {
    std::lock_guard g(mu_);
    failWrites_ = true;
  }
  std::vector<Sent> frames() {
    std::lock_guard g(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> frames_;
  bool failWrites_ = false;
};

struct Call {
  char kind;  // 'd' delta, 's' sharp, 'j' whole JPEG
  int maxWidth, quality;
  bool patch, forceFull;
};

DeltaFrame change(bool downscaled = false, bool patch = false) {
  DeltaFrame f;
  f.jpeg = "jpeg";
  f.logicalW = 1440, f.logicalH = 900;
  f.frameW = f.w = 1920, f.frameH = f.h = 1200;
  f.patch = patch;
  f.downscaled = downscaled;
  if (patch) f.x = 16, f.y = 32, f.w = 48, f.h = 16;
  f.ok = true;
  return f;
}

// Stream captures answered by the test: `delta`, `sharp` and `jpeg` decide each result.
class StreamTest : public ::testing::Test {
 protected:
  StreamTest() {
    AgentTimings t;
    t.clock = &clock;
    agent = Agent::New("ws://relay.test", std::make_unique<testing::MemoryAudit>(audit), AgentOps{}, t);
    CaptureHooks h;
    h.delta = [this](int w, int q, bool p, bool full) { return record({'d', w, q, p, full}, delta); };
    h.sharp = [this](int w, int q, bool p) -> base::Result<DeltaFrame> {
      return record({'s', w, q, p, false}, sharp);
    };
    h.jpeg = [this](int w, int q) -> base::Result<JpegCapture> {
      std::function<base::Result<JpegCapture>()> f;
      {
        std::lock_guard g(mu);
        calls.push_back({'j', w, q, false, false});
        waitsAtCall = clock.waits().size();
        f = jpeg;
      }
      return f();
    };
    setCaptureHooks(h);
  }
  ~StreamTest() override {
    agent.reset();  // joins the stream task
    setCaptureHooks(defaultCaptureHooks());
  }

  base::Result<DeltaFrame> record(Call c, const std::function<base::Result<DeltaFrame>(const Call&)>& fn) {
    std::function<base::Result<DeltaFrame>(const Call&)> f;
    {
      std::lock_guard g(mu);
      calls.push_back(c);
      waitsAtCall = clock.waits().size();
      f = fn;
    }
    if (onCapture) onCapture();
    return f ? f(c) : DeltaFrame{};
  }

  void start(int fps = 10, int maxWidth = 1920, int quality = 68, bool patch = true,
             const std::string& peer = "p1") {
    agent->startOrUpdateStreamForPeer(conn, peer, fps, maxWidth, quality, patch);
  }
  std::vector<Call> allCalls() {
    std::lock_guard g(mu);
    return calls;
  }
  size_t callCount() { return allCalls().size(); }
  // True once the task has made at least n capture calls and sleeps after the last of them.
  bool idleAfter(size_t n) {
    return eventually([&] {
      std::lock_guard g(mu);
      return calls.size() >= n && clock.sleepers() == 1 && clock.waits().size() > waitsAtCall;
    });
  }
  base::Duration lastWait() { return clock.waits().back(); }
  // Advances the clock by d and waits until the task sleeps after capture n.
  bool tick(base::Duration d, size_t n) {
    clock.advance(d);
    return idleAfter(n);
  }
  std::vector<std::string> auditLines() {
    std::lock_guard g(audit->mu);
    return audit->lines;
  }

  base::FakeClock clock;
  std::shared_ptr<testing::MemoryAudit::Shared> audit = std::make_shared<testing::MemoryAudit::Shared>();
  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();
  std::unique_ptr<Agent> agent;

  std::mutex mu;
  std::vector<Call> calls;
  size_t waitsAtCall = 0;
  std::function<void()> onCapture;  // runs on the stream task, outside mu
  std::function<base::Result<DeltaFrame>(const Call&)> delta;
  std::function<base::Result<DeltaFrame>(const Call&)> sharp;
  std::function<base::Result<JpegCapture>()> jpeg;
};

TEST_F(StreamTest, PacingCountsTheCaptureAgainstTheInterval) {
  agent->OpenAccess();
  delta = [](const Call&) { return change(); };
  onCapture = [this] { clock.advance(30ms); };  // each capture takes 30 ms
  start(24);
  ASSERT_TRUE(idleAfter(1));
  EXPECT_EQ(lastWait(), 41'666'666ns - 30ms);
  ASSERT_TRUE(tick(41'666'666ns - 30ms, 2));
  EXPECT_EQ(lastWait(), 41'666'666ns - 30ms);

  auto c = allCalls();
  EXPECT_TRUE(c[0].forceFull);  // a new stream starts whole
  EXPECT_FALSE(c[1].forceFull);
  EXPECT_EQ(c[0].maxWidth, 1920);
  EXPECT_EQ(c[0].quality, 68);
  auto f = conn->frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].magic, "MMF1");
  EXPECT_EQ(f[0].seq, 1u);
  EXPECT_EQ(f[1].seq, 2u);
  EXPECT_EQ(f[0].logicalW, 1440);
  EXPECT_EQ(f[0].w, 1920);
  EXPECT_EQ(f[0].jpeg, "jpeg");
  const auto lines = auditLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "stream: запуск Потока (fps=24, maxWidth=1920, quality=68, patch=true)"),
            1);
}

TEST_F(StreamTest, PatchesAndMotionFramesOnTheWire) {
  agent->OpenAccess();
  int n = 0;
  delta = [&n](const Call&) { return ++n == 1 ? change() : n == 2 ? change(false, true) : change(true); };
  start();
  ASSERT_TRUE(idleAfter(1));
  ASSERT_TRUE(tick(100ms, 2));
  ASSERT_TRUE(tick(100ms, 3));
  auto f = conn->frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1].magic, "MMF2");
  EXPECT_EQ(std::tuple(f[1].frameW, f[1].frameH, f[1].x, f[1].y, f[1].w, f[1].h, f[1].seq),
            std::tuple(1920, 1200, 16, 32, 48, 16, 2u));
  EXPECT_EQ(f[2].magic, "MMF1");
}

TEST_F(StreamTest, AcknowledgementWindow) {
  agent->OpenAccess();
  delta = [](const Call&) { return change(); };
  start();
  ASSERT_TRUE(idleAfter(1));
  // Never acknowledged: not throttled.
  ASSERT_TRUE(tick(100ms, 2));
  ASSERT_TRUE(tick(100ms, 3));
  agent->onFrameAck(3);
  ASSERT_TRUE(tick(100ms, 4));
  ASSERT_TRUE(tick(100ms, 5));  // seq 5 sent, 3 acknowledged: two in flight

  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && lastWait() == 900ms; }));
  EXPECT_EQ(callCount(), 5u);
  agent->onFrameAck(0);  // ignored
  agent->onFrameAck(2);  // lower: no change
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(callCount(), 5u);
  agent->onFrameAck(4);  // releases at once, the clock standing still
  ASSERT_TRUE(idleAfter(6));

  // 6 sent, 4 acknowledged: waits again; a silent viewer gets one frame per 900 ms.
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && lastWait() == 900ms; }));
  clock.advance(899ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(callCount(), 6u);
  ASSERT_TRUE(tick(1ms, 7));
  EXPECT_EQ(conn->frames().back().seq, 7u);
}

TEST_F(StreamTest, OneSharpRefreshAfterStillness) {
  agent->OpenAccess();
  int n = 0;
  delta = [&n](const Call&) { return ++n == 1 ? change() : DeltaFrame{}; };
  sharp = [](const Call&) { return change(); };
  start();  // 100 ms interval
  ASSERT_TRUE(idleAfter(1));
  ASSERT_TRUE(tick(100ms, 2));
  ASSERT_TRUE(tick(100ms, 3));  // 200 ms after the change: not yet
  ASSERT_TRUE(tick(100ms, 5));  // 300 ms: the still capture, then the sharp one
  for (size_t k = 6; k < 9; ++k) ASSERT_TRUE(tick(100ms, k));
  auto c = allCalls();
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[3].kind, 'd');
  EXPECT_EQ(c[4].kind, 's');
  EXPECT_EQ(std::tuple(c[4].maxWidth, c[4].quality, c[4].patch), std::tuple(1920, 92, true));
  for (size_t k = 5; k < c.size(); ++k) EXPECT_EQ(c[k].kind, 'd');
  ASSERT_EQ(conn->frames().size(), 2u);
  EXPECT_EQ(conn->frames()[1].seq, 2u);
}

TEST_F(StreamTest, WhenASharpRefreshIsOwed) {
  struct Case {
    const char* name;
    int maxWidth, quality;
    bool motion;
    int sharpWidth;  // 0: none
  } cases[] = {
      {"lower quality", 1920, 68, false, 1920},
      {"sharp already", 1920, 95, false, 0},
      {"a motion frame at sharp quality", 1920, 95, true, 1920},
      {"narrower than the display", 1280, 95, false, 1920},
      {"small stream", 1024, 68, false, 0},
      {"small stream after motion: its own width", 1024, 68, true, 1024},
  };
  agent->OpenAccess();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<int> n = 0;
    {
      std::lock_guard g(mu);
      calls.clear();
      delta = [&n, motion = k.motion](const Call&) { return ++n == 1 ? change(motion) : DeltaFrame{}; };
      sharp = [](const Call&) { return DeltaFrame{}; };
    }
    start(10, k.maxWidth, k.quality);  // a new configuration starts over with a whole frame
    ASSERT_TRUE(eventually([&] { return callCount() >= 1 && allCalls()[0].forceFull; }));
    ASSERT_TRUE(idleAfter(1));
    for (int step = 0; step < 4; ++step) {
      clock.advance(100ms);
      ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && n >= step + 2; }));
      ASSERT_TRUE(idleAfter(callCount()));
    }
    std::vector<Call> sharps;
    for (const auto& c : allCalls()) {
      if (c.kind == 's') sharps.push_back(c);
    }
    if (k.sharpWidth == 0) {
      EXPECT_TRUE(sharps.empty());
    } else {
      ASSERT_EQ(sharps.size(), 1u);
      EXPECT_EQ(sharps[0].maxWidth, k.sharpWidth);
      EXPECT_EQ(sharps[0].quality, 92);
    }
  }
}

TEST_F(StreamTest, ReconfigurationLatestWinsWithinOneInterval) {
  agent->OpenAccess();
  std::latch entered(1), release(1);
  int n = 0;
  delta = [&](const Call&) {
    if (++n == 2) {
      entered.count_down();
      release.wait();
    }
    return change();
  };
  start(10, 1920, 68);
  ASSERT_TRUE(idleAfter(1));
  clock.advance(100ms);
  entered.wait();  // the task is inside its second capture: both updates queue up
  start(5, 1280, 50, true);
  start(2, 960, 40, true);
  release.count_down();
  ASSERT_TRUE(idleAfter(3));  // adopted without the clock moving
  auto c = allCalls();
  EXPECT_EQ(std::tuple(c[2].maxWidth, c[2].quality, c[2].forceFull), std::tuple(960, 40, true));
  EXPECT_EQ(lastWait(), 500ms);  // 2 fps

  // An update while the task sleeps reaches it at once.
  start(10, 1600, 70, true);
  ASSERT_TRUE(idleAfter(4));
  EXPECT_EQ(allCalls()[3].maxWidth, 1600);
  EXPECT_TRUE(allCalls()[3].forceFull);
}

TEST_F(StreamTest, PatchesOnlyWhenEveryViewerDrawsThem) {
  agent->OpenAccess();
  delta = [](const Call&) { return change(); };
  start(10, 1920, 68, true, "p1");
  ASSERT_TRUE(idleAfter(1));
  EXPECT_TRUE(allCalls()[0].patch);
  start(10, 1920, 68, false, "p2");
  ASSERT_TRUE(idleAfter(2));
  EXPECT_FALSE(allCalls()[1].patch);
  start(10, 1920, 68, true, "p1");  // p1 again: p2 still cannot
  ASSERT_TRUE(idleAfter(3));
  EXPECT_FALSE(allCalls()[2].patch);
  agent->stopStreamForPeer("p2");
  ASSERT_TRUE(idleAfter(4));
  EXPECT_TRUE(allCalls()[3].patch);
  EXPECT_TRUE(allCalls()[3].forceFull);
}

TEST_F(StreamTest, StopForOneOfTwoOperators) {
  agent->OpenAccess();
  delta = [](const Call&) { return change(); };
  start(10, 1920, 68, true, "p1");
  ASSERT_TRUE(idleAfter(1));
  start(10, 1920, 68, true, "p2");
  ASSERT_TRUE(idleAfter(2));
  agent->stopStreamForPeer("p1");
  ASSERT_TRUE(tick(100ms, 3));
  agent->onFrameAck(1);
  agent->stopStreamForPeer("p2");
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0; }));  // the task has ended
  clock.advance(1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(callCount(), 3u);

  // A new stream: whole first frame, sequence from 1, the old acknowledgement forgotten.
  start(10, 1920, 68, true, "p1");
  ASSERT_TRUE(idleAfter(4));
  ASSERT_TRUE(tick(100ms, 5));
  ASSERT_TRUE(tick(100ms, 6));  // 3 in flight, nothing acknowledged in this stream: no wait
  EXPECT_TRUE(allCalls()[3].forceFull);
  ASSERT_EQ(conn->frames().size(), 6u);
  EXPECT_EQ(conn->frames()[3].seq, 1u);
  EXPECT_EQ(conn->frames().back().seq, 3u);
}

TEST_F(StreamTest, NothingWhileSharingIsOffAndWholeWhenOn) {
  delta = [](const Call&) { return change(); };
  start();  // access closed: nothing may be captured
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && lastWait() == 100ms; }));
    clock.advance(100ms);
  }
  EXPECT_EQ(callCount(), 0u);
  agent->OpenAccess();
  ASSERT_TRUE(tick(100ms, 1));
  EXPECT_TRUE(allCalls()[0].forceFull);

  // Closing access stops the stream; after reopening a new one starts whole.
  agent->CloseAccess();
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0; }));
  agent->OpenAccess();
  start();
  ASSERT_TRUE(idleAfter(2));
  EXPECT_TRUE(allCalls()[1].forceFull);
  EXPECT_EQ(conn->frames().back().seq, 1u);
}

TEST_F(StreamTest, AWriteErrorEndsTheTaskQuietly) {
  agent->OpenAccess();
  delta = [](const Call&) { return change(); };
  start();
  ASSERT_TRUE(idleAfter(1));
  const size_t feed = agent->Snapshot().Feed.size();
  conn->failWrites();
  clock.advance(100ms);
  // The task has ended (and unregistered) once it let go of its connection.
  ASSERT_TRUE(eventually([&] { return conn.use_count() == 1; }));
  EXPECT_EQ(callCount(), 2u);
  EXPECT_EQ(agent->Snapshot().Feed.size(), feed);

  // The next start launches a new task.
  conn = std::make_shared<RecordingConn>();
  start();
  ASSERT_TRUE(idleAfter(3));
  EXPECT_EQ(conn->frames().size(), 1u);
  auto lines = auditLines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("stream: запуск"); }), 2);
}

TEST_F(StreamTest, AStaleTaskLeavesTheNewerRegistrationAlone) {
  agent->OpenAccess();
  std::latch entered(1), release(1);
  int n = 0;
  delta = [&](const Call&) {
    if (++n == 1) {
      entered.count_down();
      release.wait();
    }
    return change();
  };
  start();
  entered.wait();
  agent->stopStreamForPeer("p1");  // cancelled while inside its capture
  start();                         // a new task registers
  release.count_down();
  ASSERT_TRUE(idleAfter(2));  // the old one exited without a frame; the new one runs
  ASSERT_TRUE(tick(100ms, 3));
  start(5);  // and still takes updates
  ASSERT_TRUE(idleAfter(4));
  EXPECT_TRUE(allCalls()[3].forceFull);
  EXPECT_EQ(lastWait(), 200ms);
}

TEST_F(StreamTest, WholeJpegPath) {
  agent->OpenAccess();
  CaptureHooks h = captureHooks();
  h.delta = nullptr;
  h.sharp = nullptr;
  setCaptureHooks(h);
  int n = 0;
  jpeg = [&n]() -> base::Result<JpegCapture> {
    if (++n == 3) return base::fail("capture failed");
    return JpegCapture{n == 5 ? "sharp" : "same", 1440, 900, 1280, 800};
  };
  start(10, 1280, 68);
  ASSERT_TRUE(idleAfter(1));
  ASSERT_TRUE(tick(100ms, 2));  // identical picture: nothing
  ASSERT_TRUE(tick(100ms, 3));  // an error: nothing
  ASSERT_TRUE(tick(100ms, 5));  // 300 ms still: the sharp capture at 1920, quality 92
  ASSERT_TRUE(tick(100ms, 6));
  auto c = allCalls();
  EXPECT_EQ(std::tuple(c[4].kind, c[4].maxWidth, c[4].quality), std::tuple('j', 1920, 92));
  EXPECT_EQ(std::tuple(c[5].maxWidth, c[5].quality), std::tuple(1280, 68));
  auto f = conn->frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].magic, "MMF1");
  EXPECT_EQ(std::tuple(f[0].logicalW, f[0].logicalH, f[0].w, f[0].h), std::tuple(1440, 900, 1280, 800));
  EXPECT_EQ(f[1].jpeg, "sharp");
}

TEST_F(StreamTest, TheScreenViewIsAnnouncedOnce) {
  agent->OpenAccess();
  delta = [](const Call&) { return change(); };
  start();
  ASSERT_TRUE(idleAfter(1));
  ASSERT_TRUE(tick(100ms, 2));
  ASSERT_TRUE(tick(100ms, 3));
  int shown = 0;
  for (const auto& e : agent->Snapshot().Feed) {
    if (e->Text == "Специалист просматривает экран") {
      ++shown;
      EXPECT_EQ(e->Detail, "stream: быстрый поток экрана");
    }
  }
  EXPECT_EQ(shown, 1);
}

TEST_F(StreamTest, ShutdownJoinsARunningTask) {
  agent->OpenAccess();
  delta = [](const Call&) { return change(); };
  start(24);
  ASSERT_TRUE(idleAfter(1));
  agent->Shutdown("конец теста");
  EXPECT_EQ(clock.sleepers(), 0);  // joined before Shutdown returned
  start();                         // refused from now on
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(callCount(), 1u);
}

}  // namespace
}  // namespace agent
