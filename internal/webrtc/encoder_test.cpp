#include "internal/webrtc/encoder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>

#include "internal/platform/api/video_source.h"
#include "internal/webrtc/source.h"

namespace webrtcstream {
namespace {

using namespace std::chrono_literals;

// ---- pictures and sizes

TEST(EncodedSize, ScalesToTheWidthLimitAndRoundsDownToEven) {
  struct {
    int w, h, maxWidth, ew, eh;
  } cases[] = {
      {2880, 1800, 1920, 1920, 1200}, {2880, 1800, 1281, 1280, 800}, {1920, 1080, 1920, 1920, 1080},
      {1920, 1080, 0, 1920, 1080},    {1366, 767, 3000, 1366, 766},   {1001, 1001, 0, 1000, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " max " << c.maxWidth);
    auto s = encodedSize(c.w, c.h, c.maxWidth);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, std::pair(c.ew, c.eh));
  }
  // Sizes that would reach the encoder below 16 pixels fail cleanly.
  for (auto [w, h, max] : {std::tuple{1920, 1080, 1}, {1920, 1080, 17}, {1920, 1080, 16}, {0, 0, 0}, {-4, 600, 0},
                           {1920, 10, 0}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h << " max " << max);
    auto s = encodedSize(w, h, max);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "не удалось определить размер дисплея");
  }
}

std::vector<uint8_t> solid(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = b, px[i + 1] = g, px[i + 2] = r, px[i + 3] = 0;
  return px;
}

TEST(BgraToI420, ConvertsToLimitedRangeAtTheSameAndAtScaledSizes) {
  struct {
    uint8_t b, g, r, y, u, v;
  } colours[] = {{255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128}, {0, 0, 255, 82, 90, 240},
                 {255, 0, 0, 41, 240, 110}};
  for (const auto& c : colours) {
    SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    for (auto [sw, sh, dw, dh] : {std::tuple{64, 32, 64, 32}, {65, 33, 64, 32}, {96, 48, 64, 32}, {40, 20, 64, 32}}) {
      SCOPED_TRACE(testing::Message() << sw << "x" << sh << " -> " << dw << "x" << dh);
      auto px = solid(sw, sh, c.b, c.g, c.r);
      I420Image img(dw, dh);
      bgraToI420(BgraView{px.data(), sw, sh, sw * 4}, img);
      // libyuv's scaling filters weigh by 127/128 at most: white comes out 253, 2 below luma's top.
      const int tolerance = sw - dw > 1 || sw < dw ? 2 : 1;
      for (int i = 0; i < dw * dh; ++i) ASSERT_NEAR(img.y()[i], c.y, tolerance) << i;
      for (int i = 0; i < dw * dh / 4; ++i) {
        ASSERT_NEAR(img.u()[i], c.u, tolerance) << i;
        ASSERT_NEAR(img.v()[i], c.v, tolerance) << i;
      }
    }
  }
}

// A picture with detail everywhere, so a row converted from the wrong source shows.
std::vector<uint8_t> busy(int w, int h, uint32_t seed) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  uint32_t r = seed * 2654435761u + 1;
  for (auto& b : px) b = uint8_t((r = r * 1103515245u + 12345u) >> 24);
  return px;
}

// What the two reused buffers hold after converting only the changed rows must be what a
// conversion of the whole picture gives, directly and scaled, frame after frame.
TEST(I420Frames, ConvertingChangedRowsEqualsConvertingEverything) {
  struct {
    int sw, sh, dw, dh;
  } sizes[] = {{96, 64, 96, 64}, {97, 65, 96, 64}, {144, 96, 96, 64}, {60, 40, 96, 64}};
  // Each step repaints these source rows (one band, two bands, nothing, everything).
  const std::vector<std::vector<RowSpan>> steps = {
      {{10, 13}}, {{0, 1}, {30, 41}}, {{5, 6}, {39, 40}}, {}, {{17, 18}}, {{0, 200}}, {{50, 64}}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    auto px = busy(c.sw, c.sh, 1);
    I420Frames frames(c.dw, c.dh);
    const BgraView view{px.data(), c.sw, c.sh, c.sw * 4};
    frames.convert(view, {});
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto fresh = busy(c.sw, c.sh, uint32_t(i + 2));
      std::vector<RowSpan> changed;
      for (auto s : steps[i]) {
        s.y1 = std::min(s.y1, c.sh);
        if (s.y0 >= s.y1) continue;
        changed.push_back(s);
        std::memcpy(px.data() + size_t(s.y0) * c.sw * 4, fresh.data() + size_t(s.y0) * c.sw * 4,
                    size_t(s.y1 - s.y0) * c.sw * 4);
      }
      auto got = frames.convert(view, changed);
      I420Image want(c.dw, c.dh);
      bgraToI420(view, want);
      ASSERT_EQ(got->data, want.data);
    }
  }
}

TEST(AnnexB, SplitsUnitsAndRejectsMalformedInput) {
  using S = std::string;
  const S data("\0\0\0\1\x67\x42\0\0\1\x68\xce\0\0\0\1\x65\x88\x84\0", 19);
  auto units = splitAnnexB(data);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 3u);
  EXPECT_EQ((*units)[0], S("\x67\x42", 2));
  EXPECT_EQ((*units)[1], S("\x68\xce", 2));
  EXPECT_EQ((*units)[2], S("\x65\x88\x84", 3));
  for (const S& bad : {S(), S("\x65\x88", 2), S("\0\0\2\x65", 4), S("\0\0\1", 3), S("\0\0\0\1", 4),
                       S("\0\0\1\x65\0\0\1", 7), S("\0\0\1\0\0\0\1\x65", 8), S("\1\0\0\1\x65", 5)}) {
    EXPECT_FALSE(splitAnnexB(bad)) << testing::PrintToString(bad);
  }
}

// ---- the encoder

// openh264 behind a tap: counts calls and rate changes, and can lose requested key frames.
struct Tap {
  std::mutex mu;
  int calls = 0;
  int forced = 0;
  int loseForced = 0;  // how many requested key frames to lose
  int skipPlain = 0;   // how many other pictures the rate control skips
  std::vector<std::pair<int, int>> rates;
};

class TappedCodec final : public H264Codec {
 public:
  TappedCodec(std::unique_ptr<H264Codec> real, std::shared_ptr<Tap> tap) : real_(std::move(real)), tap_(std::move(tap)) {}
  std::optional<EncodedPicture> encode(const I420Image& p, bool forceKey, int64_t pts) override {
    {
      std::lock_guard g(tap_->mu);
      ++tap_->calls;
      if (forceKey) ++tap_->forced;
      if (forceKey && tap_->loseForced > 0) {
        --tap_->loseForced;
        return std::nullopt;
      }
      if (!forceKey && tap_->skipPlain > 0) {
        --tap_->skipPlain;
        return std::nullopt;
      }
    }
    return real_->encode(p, forceKey, pts);
  }
  void setBitrate(int average, int cap) override {
    {
      std::lock_guard g(tap_->mu);
      tap_->rates.emplace_back(average, cap);
    }
    real_->setBitrate(average, cap);
  }

 private:
  std::unique_ptr<H264Codec> real_;
  std::shared_ptr<Tap> tap_;
};

struct Out {
  std::string data;
  bool key;
  int64_t pts;
};

class Outputs {
 public:
  EncoderOutput sink() {
    return [this](const std::string& d, bool key, int64_t pts) {
      std::lock_guard g(mu_);
      out_.push_back({d, key, pts});
      cv_.notify_all();
    };
  }
  bool waitCount(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return out_.size() >= n; });
  }
  std::vector<Out> all() {
    std::lock_guard g(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Out> out_;
};

constexpr int kW = 320, kH = 192;

std::shared_ptr<I420Image> picture(int seed) {
  auto img = std::make_shared<I420Image>(kW, kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) img->y()[y * kW + x] = uint8_t(x + y + seed * 8);
  }
  std::fill(img->u(), img->data.data() + img->data.size(), uint8_t(128 + seed));
  return img;
}

std::unique_ptr<MMWSEncoder> newEncoder(Outputs& out, const base::Clock& clock, std::shared_ptr<Tap> tap) {
  std::string err;
  auto codec = newOpenH264(kW, kH, 30, 1'000'000, &err);
  EXPECT_TRUE(codec) << err;
  return std::make_unique<MMWSEncoder>(std::make_unique<TappedCodec>(std::move(codec), tap), kW, kH, out.sink(), clock);
}

std::vector<int> types(const std::string& annexB) {
  std::vector<int> t;
  auto units = splitAnnexB(annexB);
  if (units) {
    for (auto u : *units) t.push_back(nalType(u));
  }
  return t;
}

bool waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Returns once the queue has run every task due by now on its clock: a task the clock has
// made due sorts before this one, so whatever has not happened by then cannot yet.
bool ranWhatIsDue(SerialQueue& q) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  q.postAfter(0ms, [ran] { ran->set_value(); });
  return done.wait_for(5s) == std::future_status::ready;
}

TEST(Encoder, AnnexBWithParameterSetsBeforeEveryKeyFrameAndIncreasingTimes) {
  base::FakeClock clock;
  Outputs out;
  auto tap = std::make_shared<Tap>();
  auto enc = newEncoder(out, clock, tap);
  // Three frames at one host time, then a later one, then a requested key frame.
  for (int i = 0; i < 3; ++i) enc->queue().post([&, i] { enc->encodeOnQueue(picture(i)); });
  ASSERT_TRUE(out.waitCount(3));
  clock.advance(33ms);
  enc->queue().post([&] { enc->encodeOnQueue(picture(3)); });
  ASSERT_TRUE(out.waitCount(4));
  enc->forceKey();
  ASSERT_TRUE(out.waitCount(5));
  enc->stop();

  auto all = out.all();
  ASSERT_EQ(all.size(), 5u);
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    auto t = types(all[i].data);
    ASSERT_FALSE(t.empty()) << "not Annex B";
    const bool key = i == 0 || i == 4;
    EXPECT_EQ(all[i].key, key);
    if (key) {
      ASSERT_GE(t.size(), 3u);
      EXPECT_EQ(t[0], 7);
      EXPECT_EQ(t[1], 8);
      for (size_t k = 2; k < t.size(); ++k) EXPECT_EQ(t[k], 5);
      auto sps = (*splitAnnexB(all[i].data))[0];
      EXPECT_EQ(static_cast<uint8_t>(sps[1]), 0x42);  // baseline
      EXPECT_EQ(static_cast<uint8_t>(sps[2]) & 0xe0, 0xe0);
    } else {
      for (int k : t) EXPECT_EQ(k, 1);
    }
  }
  EXPECT_EQ(all[1].pts, all[0].pts + 12);  // same host time: one 90 kHz tick (rounded up to µs) later
  EXPECT_EQ(all[2].pts, all[1].pts + 12);
  EXPECT_EQ(all[3].pts, all[0].pts + 33'000);
  EXPECT_GT(all[4].pts, all[3].pts);
}

TEST(Encoder, LostRequestedKeyFramesAreRetriedEvery50msUpTo20Times) {
  base::FakeClock clock;
  Outputs out;
  auto tap = std::make_shared<Tap>();
  auto enc = newEncoder(out, clock, tap);
  enc->queue().post([&] { enc->encodeOnQueue(picture(0)); });
  ASSERT_TRUE(out.waitCount(1));
  {
    std::lock_guard g(tap->mu);
    tap->loseForced = 1000;
  }
  auto forced = [&] {
    std::lock_guard g(tap->mu);
    return tap->forced;
  };
  enc->forceKey();
  ASSERT_TRUE(waitFor([&] { return forced() == 2; }));  // the first frame and the request
  for (int retry = 1; retry <= 20; ++retry) {
    // The encode that lost the key has scheduled its retry (50 ms from now) once it is over.
    ASSERT_TRUE(ranWhatIsDue(enc->queue()));
    clock.advance(49ms);
    ASSERT_TRUE(ranWhatIsDue(enc->queue()));
    ASSERT_EQ(forced(), 1 + retry) << "retry " << retry << " too early";
    clock.advance(1ms);
    ASSERT_TRUE(waitFor([&] { return forced() == 2 + retry; })) << "retry " << retry;
  }
  clock.advance(1s);
  ASSERT_TRUE(ranWhatIsDue(enc->queue()));
  EXPECT_EQ(forced(), 22);  // no 21st retry
  // A new request starts the count again, and a kept key frame ends the retries.
  {
    std::lock_guard g(tap->mu);
    tap->loseForced = 1;
  }
  enc->forceKey();
  ASSERT_TRUE(waitFor([&] { return forced() == 23; }));
  ASSERT_TRUE(ranWhatIsDue(enc->queue()));
  clock.advance(50ms);
  ASSERT_TRUE(out.waitCount(2));
  clock.advance(1s);
  ASSERT_TRUE(ranWhatIsDue(enc->queue()));
  EXPECT_EQ(forced(), 24);
  EXPECT_TRUE(out.all()[1].key);
}

TEST(Encoder, ASkippedLastChangeIsEncodedAgainOnAStillScreen) {
  base::FakeClock clock;
  Outputs out;
  auto tap = std::make_shared<Tap>();
  auto enc = newEncoder(out, clock, tap);
  enc->queue().post([&] { enc->encodeOnQueue(picture(0)); });
  ASSERT_TRUE(out.waitCount(1));
  {
    std::lock_guard g(tap->mu);
    tap->skipPlain = 2;
  }
  // A change the rate control skips twice, then nothing changes any more.
  enc->queue().post([&] { enc->encodeOnQueue(picture(1)); });
  auto calls = [&] {
    std::lock_guard g(tap->mu);
    return tap->calls;
  };
  ASSERT_TRUE(waitFor([&] { return calls() == 2; }));
  ASSERT_TRUE(ranWhatIsDue(enc->queue()));  // the skip has scheduled its redo
  clock.advance(50ms);
  ASSERT_TRUE(waitFor([&] { return calls() == 3; }));
  ASSERT_TRUE(ranWhatIsDue(enc->queue()));
  clock.advance(50ms);
  ASSERT_TRUE(out.waitCount(2));
  EXPECT_FALSE(out.all()[1].key);
  clock.advance(1s);
  ASSERT_TRUE(ranWhatIsDue(enc->queue()));
  EXPECT_EQ(calls(), 4);  // nothing more once it went out
  // A newer picture supersedes a pending redo.
  {
    std::lock_guard g(tap->mu);
    tap->skipPlain = 1;
  }
  enc->queue().post([&] { enc->encodeOnQueue(picture(2)); });
  enc->queue().post([&] { enc->encodeOnQueue(picture(3)); });
  ASSERT_TRUE(out.waitCount(3));
  clock.advance(1s);
  ASSERT_TRUE(ranWhatIsDue(enc->queue()));
  EXPECT_EQ(calls(), 6);
}

TEST(Encoder, BitrateChangesCarryTheOneSecondCap) {
  Outputs out;
  auto tap = std::make_shared<Tap>();
  auto enc = newEncoder(out, base::Clock::system(), tap);
  enc->setBitrate(1'800'000);
  enc->setBitrate(0);
  enc->setBitrate(-5);
  enc->setBitrate(700'000);
  enc->stop();
  enc->setBitrate(900'000);  // after stop: nothing
  std::lock_guard g(tap->mu);
  // 1.3 × 1 800 000 bit/s is the 292 500 bytes per second limit.
  EXPECT_EQ(tap->rates, (std::vector<std::pair<int, int>>{{1'800'000, 2'340'000}, {700'000, 910'000}}));
}

// ---- the capture loop

struct FakeScreen {
  std::mutex mu;
  std::vector<uint8_t> px = solid(kW, kH, 10, 20, 30);
  std::vector<uint8_t> shown;  // the last grab's copy, read by the capture's thread only
  int grabs = 0, wholeGrabs = 0;
  bool gone = false;
  std::optional<Box> reported;  // what the display claims was drawn, every time
  base::Result<std::optional<Grabbed>> grab(bool whole) {
    std::lock_guard g(mu);
    ++grabs;
    if (whole) ++wholeGrabs;
    if (gone) return base::fail("gone");
    shown = px;  // the capture reads it outside the lock, while paint() may write px
    return std::optional<Grabbed>{Grabbed{BgraView{shown.data(), kW, kH, kW * 4}, whole ? std::nullopt : reported}};
  }
  void paint(uint8_t v) {
    std::lock_guard g(mu);
    std::memset(px.data() + px.size() / 2, v, 64);
  }
};

TEST(Capture, EncodesOnlyChangesAndAnswersKeyRequestsOnAStillScreen) {
  FakeScreen screen;
  Outputs out;
  auto tap = std::make_shared<Tap>();
  std::atomic<int> stops{0};
  MMWSCapture cap(CaptureOps{[&](bool whole) { return screen.grab(whole); }}, 60, newEncoder(out, base::Clock::system(), tap),
                  [&] { ++stops; });
  cap.start();
  ASSERT_TRUE(out.waitCount(1));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard g(screen.mu);
    return screen.grabs >= 10;
  }));
  EXPECT_EQ(out.all().size(), 1u);  // a still screen sends nothing after the first frame
  cap.forceKey();
  ASSERT_TRUE(out.waitCount(2));
  EXPECT_TRUE(out.all()[1].key);
  screen.paint(200);
  ASSERT_TRUE(out.waitCount(3));
  EXPECT_FALSE(out.all()[2].key);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(out.all().size(), 3u);
  // The display goes away: capture ends on its own, once.
  {
    std::lock_guard g(screen.mu);
    screen.gone = true;
  }
  ASSERT_TRUE(waitFor([&] { return stops == 1; }));
  std::this_thread::sleep_for(50ms);
  cap.stop();
  EXPECT_EQ(stops, 1);
}

// The display reports a box that leaves the change out: the change is compared for only
// inside the box, until the whole-frame compare about a second later finds it.
TEST(Capture, AChangeTheDisplayLeftOutIsFoundByTheWholeFrameCompare) {
  FakeScreen screen;
  screen.reported = Box{0, 0, kW, 4};  // the top rows; paint() writes the middle
  Outputs out;
  MMWSCapture cap(CaptureOps{[&](bool whole) { return screen.grab(whole); }}, 30,
                  newEncoder(out, base::Clock::system(), std::make_shared<Tap>()), [] {});
  cap.start();
  ASSERT_TRUE(out.waitCount(1));
  int wholeBefore;
  {
    std::lock_guard g(screen.mu);
    wholeBefore = screen.wholeGrabs;
  }
  screen.paint(200);
  ASSERT_TRUE(out.waitCount(2));
  std::lock_guard g(screen.mu);
  EXPECT_GT(screen.wholeGrabs, wholeBefore);  // not seen before a whole compare
  EXPECT_GE(screen.grabs, 30);                // about a second of ticks: 30 at 30 fps
}

TEST(Capture, NoStopCallbackAfterStop) {
  FakeScreen screen;
  Outputs out;
  std::atomic<int> stops{0};
  MMWSCapture cap(CaptureOps{[&](bool whole) { return screen.grab(whole); }}, 60,
                  newEncoder(out, base::Clock::system(), std::make_shared<Tap>()), [&] { ++stops; });
  cap.start();
  ASSERT_TRUE(out.waitCount(1));
  cap.stop();
  {
    std::lock_guard g(screen.mu);
    screen.gone = true;
  }
  std::this_thread::sleep_for(50ms);
  cap.stop();
  EXPECT_EQ(stops, 0);
}

// ---- the managed side of the native source

struct FakeNative {
  std::mutex mu;
  std::vector<std::string> calls;
  uint64_t handle = 0;
  std::string error;  // start fails with this when set
  int token = 0;
  NativeOps ops() {
    NativeOps o;
    o.supported = [] { return 1; };
    o.start = [this](int fps, int maxWidth, int bitrate, uint64_t h, char* err, int size) -> void* {
      std::lock_guard g(mu);
      handle = h;
      calls.push_back("start " + std::to_string(fps) + " " + std::to_string(maxWidth) + " " + std::to_string(bitrate));
      if (!error.empty()) {
        snprintf(err, size_t(size), "%s", error.c_str());
        return nullptr;
      }
      return &token;
    };
    o.forceKey = [this](void*) { record("key"); };
    o.setBitrate = [this](void*, int v) { record("rate " + std::to_string(v)); };
    o.stop = [this](void*) { record("stop"); };
    return o;
  }
  void record(std::string s) {
    std::lock_guard g(mu);
    calls.push_back(std::move(s));
  }
};

TEST(NativeSource, DefaultsErrorsAndTheHandleRegistry) {
  struct {
    SourceConfig in, out;
  } cases[] = {
      {{0, 0, 0}, {30, 1920, 1'800'000}},          {{0, 1280, 0}, {30, 1280, 1'400'000}},
      {{100, 0, 0}, {60, 1920, 1'800'000}},        {{1, 640, 100}, {5, 640, 600'000}},
      {{-3, -1, 9'000'000}, {30, 1920, 2'500'000}}, {{24, 1281, 0}, {24, 1281, 1'800'000}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.withDefaults(), c.out) << c.in.FPS << " " << c.in.MaxWidth;

  FakeNative native;
  native.error = "нет доступных дисплеев";
  std::atomic<int> frames{0};
  auto failed = NewSource({}, [&](Frame) { ++frames; }, native.ops());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "webrtcstream: нет доступных дисплеев");
  mmwsOnStop(native.handle);  // the handle of a failed start is gone
  EXPECT_EQ(frames, 0);

  native.error.clear();
  std::vector<Frame> got;
  auto src = NewSource({24, 1280, 0}, [&](Frame f) { got.push_back(std::move(f)); }, native.ops());
  ASSERT_TRUE(src);
  mmwsOnFrame(native.handle, "\0\0\0\1\x65", 5, 1, 1234);
  mmwsOnStop(native.handle);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Data, std::string("\0\0\0\1\x65", 5));
  EXPECT_EQ(got[0].PTS, 1234us);
  EXPECT_TRUE(got[0].Key);
  EXPECT_FALSE(got[0].Closed);
  EXPECT_TRUE(got[1].Closed);
  (*src)->ForceKeyframe();
  dynamic_cast<BitrateSetter&>(**src).SetBitrate(0);
  dynamic_cast<BitrateSetter&>(**src).SetBitrate(900'000);
  (*src)->Close();
  (*src)->Close();
  (*src)->ForceKeyframe();
  mmwsOnFrame(native.handle, "x", 1, 0, 1);  // after Close: nothing
  mmwsOnFrame(987654321, "x", 1, 0, 1);      // never registered
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(native.calls, (std::vector<std::string>{"start 30 1920 1800000", "start 24 1280 1400000", "key",
                                                    "rate 900000", "stop"}));
}

}  // namespace
}  // namespace webrtcstream
