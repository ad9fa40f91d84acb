// The relay stream task against substitute captures, a recording connection and a fake clock.
#include "internal/relaystream/relay_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "internal/base/scope_exit.h"
#include "internal/base/sync.h"
#include "internal/ws/ws.h"

namespace relaystream {
namespace {

using namespace std::chrono_literals;
using agent::DeltaFrame;
using agent::JpegCapture;

// Waits (real time, polling) until cond() holds.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return cond();
}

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

// The relay side: records binary frames; writes can be made to fail, or to hang until the
// connection is closed (a stalled peer).
class RecordingConn final : public ws::Conn {
 public:
  base::Result<ws::Message> ReadMessage() override { return base::fail("EOF"); }
  base::Status WriteMessage(bool binary, std::string_view payload) override {
    std::unique_lock lk(mu_);
    ++writesStarted_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !stall_ || closed_; });
    if (failWrites_ || closed_) return base::fail("broken pipe");
    if (binary) frames_.push_back(parse(std::string(payload)));
    return {};
  }
  base::Status Ping() override { return {}; }
  base::Status Close() override {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }

  void failWrites() {
    std::lock_guard g(mu_);
    failWrites_ = true;
  }
  void stallWrites() {
    std::lock_guard g(mu_);
    stall_ = true;
  }
  bool waitWritesStarted(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return writesStarted_ >= n; });
  }
  std::vector<Sent> frames() {
    std::lock_guard g(mu_);
    return frames_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> frames_;
  int writesStarted_ = 0;
  bool failWrites_ = false;
  bool stall_ = false;
  bool closed_ = false;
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
  StreamTest() { stream = makeStream(true); }
  ~StreamTest() override { stream.reset(); }  // joins the task

  // With the dirty tracker's captures, or with whole JPEGs only.
  std::unique_ptr<RelayStream> makeStream(bool delta) {
    proto::SessionEnv env;
    env.audit = [this](std::string line) {
      if (!auditWorks) return false;
      std::lock_guard g(mu);
      audit.push_back(std::move(line));
      return true;
    };
    env.feed = [this](std::string text, std::string) {
      std::lock_guard g(mu);
      feed.push_back(std::move(text));
    };
    env.screenEnabled = [this] { return sharing.load(); };
    env.clock = &clock;
    Captures c;
    if (delta) {
      c.delta = [this](int w, int q, bool p, bool full) { return record({'d', w, q, p, full}, this->delta); };
      c.sharp = [this](int w, int q, bool p) { return record({'s', w, q, p, false}, sharp); };
    }
    c.jpeg = [this](int w, int q) -> base::Result<JpegCapture> {
      std::function<base::Result<JpegCapture>()> f;
      {
        std::lock_guard g(mu);
        calls.push_back({'j', w, q, false, false});
        waitsAtCall = clock.waits().size();
        f = jpeg;
      }
      return f();
    };
    auto viewed = [this](std::string detail) {
      if (!viewRecorded) return false;
      std::lock_guard g(mu);
      views.push_back(std::move(detail));
      return true;
    };
    return std::make_unique<RelayStream>(std::move(env), viewed, std::move(c));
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
    stream->startOrUpdate({[c = conn](std::string_view frame) { return c->WriteBinary(frame); },
                           [c = conn] { c->Close(); }},
                          peer, fps, maxWidth, quality, patch);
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
  // Lets n pauses of a task that shows nothing go by, each its 100 ms.
  void pollPaused(int n) {
    for (int k = 0; k < n; ++k) {
      const size_t waits = clock.waits().size();
      clock.advance(100ms);
      ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && clock.waits().size() > waits; }));
      EXPECT_EQ(lastWait(), 100ms);
    }
  }
  // True once nothing but the test holds the connection: the task (which keeps its sink until it
  // returns) has ended and can capture no more.
  bool taskEnded() {
    return eventually([&] { return conn.use_count() == 1; });
  }
  // Advances the clock by d and waits until the task sleeps after capture n.
  bool tick(base::Duration d, size_t n) {
    clock.advance(d);
    return idleAfter(n);
  }
  std::vector<std::string> auditLines() {
    std::lock_guard g(mu);
    return audit;
  }

  base::FakeClock clock;
  std::atomic<bool> sharing = true;  // the user's consent
  std::atomic<bool> auditWorks = true, viewRecorded = true;
  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();
  std::unique_ptr<RelayStream> stream;

  std::mutex mu;
  std::vector<std::string> audit, feed, views;
  std::vector<Call> calls;
  size_t waitsAtCall = 0;
  std::function<void()> onCapture;  // runs on the stream task, outside mu
  std::function<base::Result<DeltaFrame>(const Call&)> delta;
  std::function<base::Result<DeltaFrame>(const Call&)> sharp;
  std::function<base::Result<JpegCapture>()> jpeg;
};

TEST_F(StreamTest, PacingCountsTheCaptureAgainstTheInterval) {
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
  delta = [](const Call&) { return change(); };
  start();
  ASSERT_TRUE(idleAfter(1));
  // Never acknowledged: not throttled.
  ASSERT_TRUE(tick(100ms, 2));
  ASSERT_TRUE(tick(100ms, 3));
  stream->onFrameAck(3);
  ASSERT_TRUE(tick(100ms, 4));
  ASSERT_TRUE(tick(100ms, 5));  // seq 5 sent, 3 acknowledged: two in flight

  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && lastWait() == 900ms; }));
  EXPECT_EQ(callCount(), 5u);
  const size_t parked = clock.waits().size();
  stream->onFrameAck(0);  // ignored
  stream->onFrameAck(2);  // lower: no change
  // The lower one still wakes the task; it must look again and park once more, uncaptured.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && clock.waits().size() > parked; }));
  EXPECT_EQ(lastWait(), 900ms);
  EXPECT_EQ(callCount(), 5u);
  stream->onFrameAck(4);  // releases at once, the clock standing still
  ASSERT_TRUE(idleAfter(6));

  // 6 sent, 4 acknowledged: waits again; a silent viewer gets one frame per 900 ms.
  clock.advance(100ms);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 && lastWait() == 900ms; }));
  // Parked for 900 ms of the clock: nothing else can wake it, so 899 ms are not enough.
  clock.advance(899ms);
  EXPECT_EQ(callCount(), 6u);
  ASSERT_TRUE(tick(1ms, 7));
  EXPECT_EQ(conn->frames().back().seq, 7u);
}

TEST_F(StreamTest, OneSharpRefreshAfterStillness) {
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

// A capture held on its k-th call until the test lets it go. Shared with the task, so a task
// still running after a failed test touches no dead frame, and let go of on every way out, so
// the teardown's join cannot wait for it forever.
struct Gate {
  explicit Gate(int k) : k(k) {}
  std::function<base::Result<DeltaFrame>(const Call&)> capture(const std::shared_ptr<Gate>& self) {
    return [self](const Call&) -> base::Result<DeltaFrame> {
      if (++self->calls == self->k) {
        self->entered.notify();
        self->release.wait();
      }
      return change();
    };
  }
  const int k;
  std::atomic<int> calls{0};
  base::Signal entered, release;
};

TEST_F(StreamTest, ReconfigurationLatestWinsWithinOneInterval) {
  auto gate = std::make_shared<Gate>(2);
  base::ScopeExit letGo([gate] { gate->release.notify(); });
  delta = gate->capture(gate);
  start(10, 1920, 68);
  ASSERT_TRUE(idleAfter(1));
  clock.advance(100ms);
  gate->entered.wait();  // the task is inside its second capture: both updates queue up
  start(5, 1280, 50, true);
  start(2, 960, 40, true);
  gate->release.notify();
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
  stream->stopForPeer("p2");
  ASSERT_TRUE(idleAfter(4));
  EXPECT_TRUE(allCalls()[3].patch);
  EXPECT_TRUE(allCalls()[3].forceFull);
}

TEST_F(StreamTest, StopForOneOfTwoOperators) {
  delta = [](const Call&) { return change(); };
  start(10, 1920, 68, true, "p1");
  ASSERT_TRUE(idleAfter(1));
  start(10, 1920, 68, true, "p2");
  ASSERT_TRUE(idleAfter(2));
  stream->stopForPeer("p1");
  ASSERT_TRUE(tick(100ms, 3));
  stream->onFrameAck(1);
  stream->stopForPeer("p2");
  ASSERT_TRUE(taskEnded());
  EXPECT_EQ(clock.sleepers(), 0);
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
  sharing = false;
  start();  // no consent: nothing may be captured, nor reported as viewed
  pollPaused(3);
  EXPECT_EQ(callCount(), 0u);
  EXPECT_TRUE(views.empty());
  sharing = true;
  ASSERT_TRUE(tick(100ms, 1));
  EXPECT_TRUE(allCalls()[0].forceFull);
  ASSERT_TRUE(tick(100ms, 2));
  EXPECT_FALSE(allCalls()[1].forceFull);

  // Off for a while within the same stream: the viewer gets a whole frame when it comes back.
  sharing = false;
  pollPaused(3);
  EXPECT_EQ(callCount(), 2u);
  sharing = true;
  ASSERT_TRUE(tick(100ms, 3));
  EXPECT_TRUE(allCalls()[2].forceFull);
  EXPECT_EQ(conn->frames().back().seq, 3u);
}

// Whether the stream's start line or the owner's viewing line fails, nothing is captured; once
// both are recorded the stream starts whole, and its start is said once.
TEST_F(StreamTest, NothingIsShownUntilTheAuditLogRecordsIt) {
  delta = [](const Call&) { return change(); };
  auditWorks = false;
  start();
  pollPaused(2);
  auditWorks = true;
  viewRecorded = false;
  pollPaused(2);
  EXPECT_EQ(callCount(), 0u);
  EXPECT_TRUE(conn->frames().empty());
  viewRecorded = true;
  ASSERT_TRUE(tick(100ms, 1));
  ASSERT_TRUE(tick(100ms, 2));
  EXPECT_TRUE(allCalls()[0].forceFull);
  EXPECT_EQ(conn->frames().size(), 2u);
  EXPECT_EQ(auditLines(),
            std::vector<std::string>{"stream: запуск Потока (fps=10, maxWidth=1920, quality=68, patch=true)"});
}

TEST_F(StreamTest, AWriteErrorEndsTheTaskQuietly) {
  delta = [](const Call&) { return change(); };
  start();
  ASSERT_TRUE(idleAfter(1));
  conn->failWrites();
  clock.advance(100ms);
  // The task has ended (and unregistered) once it let go of its connection.
  ASSERT_TRUE(eventually([&] { return conn.use_count() == 1; }));
  EXPECT_EQ(callCount(), 2u);
  EXPECT_TRUE(feed.empty());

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
  auto gate = std::make_shared<Gate>(1);
  base::ScopeExit letGo([gate] { gate->release.notify(); });
  delta = gate->capture(gate);
  start();
  gate->entered.wait();
  stream->stopForPeer("p1");  // cancelled while inside its capture
  start();                         // a new task registers
  gate->release.notify();
  ASSERT_TRUE(idleAfter(2));  // the old one exited without a frame; the new one runs
  ASSERT_TRUE(tick(100ms, 3));
  start(5);  // and still takes updates
  ASSERT_TRUE(idleAfter(4));
  EXPECT_TRUE(allCalls()[3].forceFull);
  EXPECT_EQ(lastWait(), 200ms);
}

TEST_F(StreamTest, WholeJpegPath) {
  stream = makeStream(false);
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

// The owner announces the first view; the stream reports each of its captures.
TEST_F(StreamTest, EveryCaptureIsReportedAsAScreenView) {
  delta = [](const Call&) { return change(); };
  start();
  ASSERT_TRUE(idleAfter(1));
  ASSERT_TRUE(tick(100ms, 2));
  std::lock_guard g(mu);
  EXPECT_EQ(views, std::vector<std::string>(2, "stream: быстрый поток экрана"));
}

TEST_F(StreamTest, ShutdownJoinsARunningTask) {
  delta = [](const Call&) { return change(); };
  start(24);
  ASSERT_TRUE(idleAfter(1));
  stream->shutdown();
  EXPECT_EQ(clock.sleepers(), 0);  // joined before shutdown returned
  start();                         // refused from now on
  EXPECT_EQ(conn.use_count(), 1);  // no task took the connection
  EXPECT_EQ(callCount(), 1u);
}

// A peer that stopped reading must not hold the shutdown: the task's connection is closed.
TEST_F(StreamTest, ShutdownEndsAWriteStuckOnAStalledPeer) {
  delta = [](const Call&) { return change(); };
  conn->stallWrites();
  start();
  ASSERT_TRUE(conn->waitWritesStarted(1));
  stream->shutdown();
  EXPECT_TRUE(conn->frames().empty());
}

}  // namespace
}  // namespace relaystream
