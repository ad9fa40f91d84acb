#include "internal/capture/screen.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <thread>

#include "internal/platform/common/screen_scale.h"
#include "internal/base/path.h"
#include "internal/base/text.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

std::string makeJpeg(int w, int h, uint8_t value) {
  std::vector<uint8_t> px(size_t(w) * h * 4, value);
  JpegEncoder enc;
  return *enc.encode(px.data(), w, h, w * 4, 80);
}

std::pair<int, int> jpegDims(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub, cs;
  tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &hh, &sub,
                      &cs);
  tjDestroy(h);
  return {w, hh};
}

// A display of W × H pixels (logical size given), one colour plus an optional square, scaled
// the way the native layer scales; fails on request. Records every call.
struct FakeDisplay {
  int W = 2880, H = 1800, logicalW = 1440, logicalH = 900;
  uint8_t shade = 40;
  std::optional<std::pair<int, int>> square;  // 8 × 8 of another shade, in output pixels
  bool failBGRA = false;
  std::function<void(BGRAView&)> spoil;  // breaks what the platform layer lends
  bool failJPEG = false;
  std::vector<std::pair<int, bool>> bgraCalls;  // maxWidth, highQuality
  std::vector<std::pair<int, int>> jpegCalls;   // maxWidth, quality
  std::vector<std::string> toolPaths;
  std::vector<std::string> tool;  // argv with "{}" for the file's path; empty = no tool

  ScreenOps ops() {
    ScreenOps o;
    o.lendBGRA = [this](int32_t maxWidth, bool hq, const std::function<void(const BGRAView&)>& use) {
      bgraCalls.emplace_back(maxWidth, hq);
      if (failBGRA) return false;
      int ow, oh;
      scaledSize(W, H, maxWidth, ow, oh);
      std::vector<uint8_t> px(size_t(ow) * oh * 4, shade);
      if (square) {
        for (int y = square->second; y < square->second + 8; ++y) {
          std::memset(&px[(size_t(y) * ow + square->first) * 4], 255 - shade, 32);
        }
      }
      BGRAView v{px.data(), int32_t(px.size()), logicalW, logicalH, W, H, ow, oh, nullptr, 0, std::nullopt};
      if (spoil) spoil(v);
      use(v);
      return true;
    };
    o.captureJPEG = [this](const std::string&, int32_t maxWidth, int32_t quality) {
      jpegCalls.emplace_back(maxWidth, quality);
      NativeJPEG c;
      if (failJPEG) return c;
      int ow, oh;
      scaledSize(W, H, maxWidth, ow, oh);
      const std::string j = makeJpeg(ow, oh, shade);
      c.data.reset(static_cast<uint8_t*>(std::malloc(j.size())));
      std::memcpy(c.data.get(), j.data(), j.size());
      c.rc = 0;
      c.length = int32_t(j.size());
      c.logicalW = logicalW, c.logicalH = logicalH, c.outW = ow, c.outH = oh;
      return c;
    };
    o.logicalSize = [this] { return std::pair{double(logicalW) + 0.7, double(logicalH) + 0.2}; };
    o.toolCommand = [this](const std::string& path) {
      toolPaths.push_back(path);
      std::vector<std::string> argv = tool;
      for (auto& a : argv) {
        if (auto at = a.find("{}"); at != std::string::npos) a.replace(at, 2, path);
      }
      return argv;
    };
    return o;
  }
};

// A JPEG file the stand-in tool copies into place.
class ToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("screen_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    picture = makeJpeg(64, 40, 120);
    std::ofstream(dir / "shot.jpg", std::ios::binary) << picture;
    display.tool = {"/bin/cp", (dir / "shot.jpg").string(), "{}"};
  }
  void TearDown() override { fs::remove_all(dir); }

  void expectToolFilesGone() {
    ASSERT_FALSE(display.toolPaths.empty());
    for (const auto& p : display.toolPaths) EXPECT_FALSE(fs::exists(p)) << p;
  }

  fs::path dir;
  std::string picture;
  FakeDisplay display;
};

TEST(ScreenScale, Sizes) {
  struct Case {
    int W, H, maxWidth, w, h;
  } cases[] = {{2880, 1800, 1920, 1920, 1200},
               {1920, 1080, 2560, 1920, 1080},
               {1920, 1080, 0, 1920, 1080},
               {5000, 2, 100, 100, 1},
               {1920, 1080, 1280, 1280, 720}};
  for (const auto& c : cases) {
    int w, h;
    scaledSize(c.W, c.H, c.maxWidth, w, h);
    EXPECT_EQ(std::pair(w, h), std::pair(c.w, c.h)) << c.W << "x" << c.H << " at " << c.maxWidth;
  }
}

TEST(ScreenScale, BothQualitiesKeepEdgesAndFlatAreas) {
  // Left half black, right half white, 8 × 2 → 4 × 1.
  std::vector<uint8_t> src(8 * 2 * 4, 0);
  for (int y = 0; y < 2; ++y) {
    for (int x = 4; x < 8; ++x) std::memset(&src[(y * 8 + x) * 4], 255, 4);
  }
  for (bool high : {false, true}) {
    std::vector<uint8_t> dst(4 * 1 * 4);
    scaleBGRA(src.data(), 8, 2, 32, dst.data(), 4, 1, high);
    for (int x = 0; x < 4; ++x)
      EXPECT_EQ(int(dst[x * 4 + 1]), x < 2 ? 0 : 255) << "high " << high << " x " << x;
  }
  // 2880 → 1920 of one colour (a row pitch wider than the pixels) stays that colour.
  std::vector<uint8_t> flat(3000 * 4 * 3, 77), out(1920 * 2 * 4);
  for (bool high : {false, true}) {
    scaleBGRA(flat.data(), 2880, 3, 3000 * 4, out.data(), 1920, 2, high);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(int(out[i]), i % 4 == 3 ? 255 : 77) << i;
  }
}

// The display's word on what changed is trusted only for consecutive lends, and for at most 24
// frames in a row before the whole frame is compared again: a display that leaves a change
// out delays it by about a second at most, never loses it.
TEST(Screen, ChangeHintsAreTrustedOnlyInARowAndNotForever) {
  FakeDisplay d;
  d.W = 256, d.H = 128, d.logicalW = 256, d.logicalH = 128;
  uint32_t serial = 0;
  d.spoil = [&](BGRAView& v) {
    v.serial = ++serial;
    v.changed = DirtyRect{};  // "nothing was drawn", whatever was
  };
  ScreenCapturer c(d.ops());
  ASSERT_TRUE(c.captureDelta(256, 68, true, true)->ok);
  d.square = {16, 8};
  for (int k = 0; k < 24; ++k) ASSERT_FALSE(c.captureDelta(256, 68, true, false)->ok) << k;
  auto f = c.captureDelta(256, 68, true, false);
  ASSERT_TRUE(f && f->ok);
  EXPECT_EQ(std::tuple(f->x, f->y, f->w, f->h), std::tuple(16, 0, 16, 16));

  d.square = {32, 16};
  EXPECT_FALSE(c.captureDelta(256, 68, true, false)->ok);  // trusted again
  ++serial;                                                  // a lend the tracker did not see
  f = c.captureDelta(256, 68, true, false);
  ASSERT_TRUE(f && f->ok);
  EXPECT_EQ(std::tuple(f->x, f->y, f->w, f->h), std::tuple(16, 0, 32, 32));  // where it was and is
}

// Another display chosen: the frame held is of the one before, so the next frame is whole; an
// id that is not listed is refused by name and changes nothing.
TEST(Screen, ADisplayChosenStartsWholeAndAnUnknownOneIsRefused) {
  FakeDisplay d;
  d.W = 256, d.H = 128, d.logicalW = 256, d.logicalH = 128;
  ScreenOps ops = d.ops();
  std::vector<std::string> selected;
  ops.displays = [] {
    return std::vector<DisplayInfo>{{"A", "A", 0, 0, 256, 128, 256, 128, 1, true},
                                    {"B", "B", 256, 0, 256, 128, 256, 128, 1, false}};
  };
  ops.selectDisplay = [&](const std::string& id) {
    selected.push_back(id);
    return true;
  };
  ScreenCapturer c(ops);
  ASSERT_TRUE(c.captureDelta(256, 68, true, false)->ok);
  d.square = {16, 8};
  auto f = c.captureDelta(256, 68, true, false);
  ASSERT_TRUE(f && f->ok);
  EXPECT_TRUE(f->patch);

  EXPECT_EQ(c.selectDisplay("HDMI-9").error().text(), "дисплей HDMI-9 не найден");
  EXPECT_TRUE(selected.empty());
  ASSERT_TRUE(c.selectDisplay("B"));
  ASSERT_TRUE(c.selectDisplay("B"));  // the same again asks for nothing
  EXPECT_EQ(selected, std::vector<std::string>{"B"});
  d.square = {32, 16};
  f = c.captureDelta(256, 68, true, false);
  ASSERT_TRUE(f && f->ok);
  EXPECT_FALSE(f->patch);
  EXPECT_EQ(std::tuple(f->w, f->h), std::tuple(256, 128));
}

TEST(Screen, DeltaCaptureOfAHighDensityDisplay) {
  FakeDisplay d;
  ScreenCapturer c(d.ops());
  auto f = c.captureDelta(1920, 0, true, false);
  ASSERT_TRUE(f && f->ok) << (f ? "" : f.error().text());
  EXPECT_EQ(f->frameW, 1920);
  EXPECT_EQ(f->frameH, 1200);
  EXPECT_EQ(f->logicalW, 1440);
  EXPECT_EQ(f->logicalH, 900);
  EXPECT_EQ(jpegDims(f->jpeg), std::pair(1920, 1200));
  ASSERT_EQ(d.bgraCalls.size(), 1u);
  EXPECT_EQ(d.bgraCalls[0], std::pair(1920, false));  // quality 0 → 68: low-quality scaling

  EXPECT_FALSE(c.captureDelta(1920, 80, true, false)->ok);  // unchanged
  EXPECT_TRUE(d.bgraCalls[1].second);                       // 80 and up scale in high quality

  // Sharp after a capture scaled down to 1280, asked for 1920: a fresh whole frame at 1920,
  // scaled in high quality, patches or not.
  ASSERT_TRUE(c.captureDelta(1280, 68, true, false)->ok);  // new size: whole
  auto s = c.captureSharp(1920, 92, true);
  ASSERT_TRUE(s && s->ok);
  EXPECT_EQ(d.bgraCalls.back(), std::pair(1920, true));
  EXPECT_EQ(s->frameW, 1920);
  EXPECT_FALSE(s->patch);
  EXPECT_EQ(jpegDims(s->jpeg), std::pair(1920, 1200));

  // The stream's next still capture at 1280 sends nothing; the next change is a whole frame
  // at 1280, since the viewer holds a 1920 one.
  EXPECT_FALSE(c.captureDelta(1280, 68, true, false)->ok);
  d.square = std::pair(100, 100);
  auto next = c.captureDelta(1280, 68, true, false);
  ASSERT_TRUE(next && next->ok);
  EXPECT_FALSE(next->patch);
  EXPECT_EQ(next->frameW, 1280);
  d.square = std::pair(300, 100);
  EXPECT_TRUE(c.captureDelta(1280, 68, true, false)->patch);
}

TEST(Screen, SharpWithoutScalingReencodesTheStoredFrame) {
  FakeDisplay d;
  d.W = 1280, d.H = 800, d.logicalW = 1280, d.logicalH = 800;
  ScreenCapturer c(d.ops());
  EXPECT_FALSE(c.captureSharp(1920, 92, true)->ok);  // nothing stored yet
  ASSERT_TRUE(c.captureDelta(1920, 68, true, false)->ok);
  auto s = c.captureSharp(1920, 92, true);
  ASSERT_TRUE(s && s->ok);
  EXPECT_EQ(d.bgraCalls.size(), 1u);  // no second capture
  EXPECT_EQ(s->frameW, 1280);
  EXPECT_FALSE(c.captureSharp(1920, 92, true)->ok);  // nothing owed any more
}

TEST(Screen, FastCaptureQualitiesAndScreenshotInfo) {
  FakeDisplay d;
  ScreenCapturer c(d.ops());
  for (auto [asked, used] : {std::pair{0, 85}, {100, 95}, {5, 10}, {70, 70}}) {
    ASSERT_TRUE(c.captureFast(0, asked));
    EXPECT_EQ(d.jpegCalls.back(), std::pair(1920, used)) << "quality " << asked;
  }

  auto shot = c.captureScreen();
  ASSERT_TRUE(shot);
  EXPECT_EQ(d.jpegCalls.back(), std::pair(1920, 78));
  EXPECT_EQ(jpegDims(shot->jpeg), std::pair(1920, 1200));
  EXPECT_EQ(shot->info.at("logicalW").as_int64(), 1440);
  EXPECT_EQ(shot->info.at("logicalH").as_int64(), 900);
  EXPECT_EQ(shot->info.at("width").as_int64(), 1920);
  EXPECT_EQ(shot->info.at("height").as_int64(), 1200);
  EXPECT_DOUBLE_EQ(shot->info.at("scale").as_double(), 1920.0 / 1440);

  d.logicalW = d.logicalH = 0;
  shot = c.captureScreen();
  ASSERT_TRUE(shot);
  EXPECT_FALSE(shot->info.contains("logicalW"));
  EXPECT_FALSE(shot->info.contains("scale"));
  EXPECT_TRUE(shot->info.contains("width"));
}

// The relay stream and the "screenshot" command share the capturer: a screenshot asked for
// during a stream capture waits until that capture is over.
TEST(Screen, OneCaptureAtATime) {
  FakeDisplay d;
  ScreenOps ops = d.ops();
  std::latch lending(1), release(1);
  std::atomic<bool> shotTaken = false;
  ops.lendBGRA = [&, lend = ops.lendBGRA](int32_t w, bool hq, const std::function<void(const BGRAView&)>& use) {
    lending.count_down();
    release.wait();
    return lend(w, hq, use);
  };
  ops.captureJPEG = [&, capture = ops.captureJPEG](const std::string& d, int32_t w, int32_t q) {
    shotTaken = true;
    return capture(d, w, q);
  };
  ScreenCapturer c(std::move(ops));
  std::thread stream([&] { EXPECT_TRUE(c.captureDelta(1920, 68, true, true)->ok); });
  lending.wait();
  std::thread screenshot([&] { EXPECT_TRUE(c.captureScreen()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(shotTaken);
  release.count_down();
  stream.join();
  screenshot.join();
  EXPECT_TRUE(shotTaken);
}

TEST(Screen, BrokenNativeResultsGoToTheTool) {
  struct Case {
    const char* name;
    bool fail;
    std::function<void(BGRAView&)> spoil;
  } cases[] = {
      {"failure", true, nullptr},
      {"no buffer", false, [](BGRAView& v) { v.pixels = nullptr; }},
      {"length not w·h·4", false, [](BGRAView& v) { v.length -= 4; }},
      {"zero width", false, [](BGRAView& v) { v.outW = 0; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeDisplay d;
    d.tool = {"/bin/sh", "-c", "echo stand-in; exit 9"};
    d.failBGRA = k.fail;
    d.spoil = k.spoil;
    ScreenCapturer c(d.ops());
    auto r = c.captureDelta(1920, 68, true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sh stand-in: exit status 9");
  }
}

TEST_F(ToolFixture, ToolPicturesBypassTheTrackerAndAreNotResent) {
  base::FakeClock clock;
  ScreenOps ops = display.ops();
  ops.clock = &clock;
  ScreenCapturer c(std::move(ops));
  ASSERT_TRUE(c.captureDelta(1920, 68, true, false)->ok);
  display.failBGRA = true;
  auto f = c.captureDelta(1920, 68, true, false);
  ASSERT_TRUE(f && f->ok);
  EXPECT_EQ(f->jpeg, picture);
  EXPECT_EQ(f->frameW, 64);  // the tool's own size, not scaled
  EXPECT_EQ(f->w, 64);
  EXPECT_EQ(f->h, 40);
  EXPECT_EQ(f->logicalW, 1440);  // truncated
  EXPECT_FALSE(f->patch);
  clock.advance(kToolInterval);
  EXPECT_FALSE(c.captureDelta(1920, 68, true, false)->ok);  // the same picture
  clock.advance(kToolInterval);
  EXPECT_TRUE(c.captureDelta(1920, 68, true, true)->ok);    // unless a whole frame is due
  EXPECT_FALSE(c.captureSharp(1920, 92, true)->ok);         // no stored frame to refresh

  // The native capture is back with the same picture as before: the viewer holds the tool's.
  display.failBGRA = false;
  auto back = c.captureDelta(1920, 68, true, false);
  ASSERT_TRUE(back && back->ok);
  EXPECT_FALSE(back->patch);
  EXPECT_EQ(back->frameW, 1920);
  expectToolFilesGone();
}

// Without native capture the stream must not start the tool for every frame: pictures at most
// once an interval, failures tried again after a doubling wait, all of it over once the native
// capture works again.
TEST_F(ToolFixture, TheStreamPacesTheTool) {
  using namespace std::chrono_literals;
  base::FakeClock clock;
  ScreenOps ops = display.ops();
  ops.clock = &clock;
  ScreenCapturer c(std::move(ops));
  display.failBGRA = true;
  auto runs = [&] { return display.toolPaths.size(); };
  auto tick = [&](base::Duration d, bool full = true) {
    clock.advance(d);
    return c.captureDelta(1920, 68, true, full);
  };

  ASSERT_TRUE(tick(0s)->ok);
  EXPECT_EQ(runs(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(tick(kToolInterval / 10)->ok);  // frames in between: nothing
  EXPECT_EQ(runs(), 1u);
  EXPECT_TRUE(tick(kToolInterval / 2)->ok);
  EXPECT_EQ(runs(), 2u);

  display.tool = {"/bin/false"};
  clock.advance(kToolInterval);
  base::Duration wait = kToolFirstBackoff;
  for (size_t n = 3; n <= 9; ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(tick(0s));
    EXPECT_EQ(runs(), n);
    EXPECT_TRUE(tick(wait - 1ms)) << "nothing to send while backing off";
    EXPECT_EQ(runs(), n);
    clock.advance(1ms);
    wait = std::min(wait * 2, kToolMaxBackoff);
  }
  EXPECT_EQ(wait, kToolMaxBackoff);

  // The native capture is back: a later failure may use the tool at once.
  display.failBGRA = false;
  EXPECT_TRUE(tick(0s)->ok);
  display.failBGRA = true;
  display.tool = {"/bin/cp", (dir / "shot.jpg").string(), "{}"};
  EXPECT_TRUE(tick(0s)->ok);
  EXPECT_EQ(runs(), 10u);
  expectToolFilesGone();
}

TEST_F(ToolFixture, FastCaptureFallsBackToTheTool) {
  display.failJPEG = true;
  ScreenCapturer c(display.ops());
  auto j = c.captureFast(1920, 78);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->jpeg, picture);
  EXPECT_EQ(j->width, 64);
  EXPECT_EQ(j->height, 40);
  EXPECT_EQ(j->logicalW, 1440);
  EXPECT_EQ(j->logicalH, 900);
  expectToolFilesGone();
}

TEST_F(ToolFixture, ToolFailures) {
  std::ofstream(dir / "junk.jpg") << "not a jpeg";
  std::ofstream(dir / "empty.jpg");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string error;  // empty: success
  } cases[] = {
      {"exit status with output",
       {"/bin/sh", "-c", "echo '  could not\nopen display ' >&2; exit 3"},
       "sh could not open display: exit status 3"},
      {"exit status, silent", {"/bin/sh", "-c", "exit 1"}, "sh: exit status 1"},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, "sh: завершена сигналом 9"},
      {"not startable", {"/nonexistent/tool"}, "tool: "},
      {"no tool at all", {}, "screencapture: программа для снимка экрана не найдена"},
      {"nothing written", {"/bin/cp", (dir / "empty.jpg").string(), "{}"}, "cp: снимок экрана пуст"},
      {"not a JPEG", {"/bin/cp", (dir / "junk.jpg").string(), "{}"}, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    display.tool = k.argv;
    display.toolPaths.clear();
    ScreenCapturer c(display.ops());
    auto r = c.captureFallback();
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->jpeg, "not a jpeg");
      EXPECT_EQ(r->width, 0);  // no header: no size, the data still comes back
      EXPECT_EQ(r->height, 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text().substr(0, k.error.size()), k.error);
    }
    expectToolFilesGone();
  }
}

TEST_F(ToolFixture, AHangingToolIsKilled) {
  display.tool = {"/bin/sleep", "30"};
  ScreenOps ops = display.ops();
  ops.toolTimeout = std::chrono::milliseconds(200);
  ScreenCapturer c(std::move(ops));
  const auto start = std::chrono::steady_clock::now();
  auto r = c.captureFallback();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sleep: превышено время ожидания (200 мс)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  expectToolFilesGone();
}

TEST_F(ToolFixture, TemporaryFileGoesToAnExistingTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ScreenCapturer c(display.ops());

  ::setenv("TMPDIR", dir.c_str(), 1);
  EXPECT_EQ(base::safeTempDir(), dir.string());
  ASSERT_TRUE(c.captureFallback());
  EXPECT_EQ(fs::path(display.toolPaths.back()).parent_path(), dir);
  EXPECT_EQ(fs::path(display.toolPaths.back()).filename().string().rfind("mm_screen_", 0), 0u);
  EXPECT_EQ(fs::path(display.toolPaths.back()).extension(), ".jpg");

  ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
  EXPECT_EQ(base::safeTempDir(), "/tmp");
  ASSERT_TRUE(c.captureFallback());
  EXPECT_EQ(fs::path(display.toolPaths.back()).parent_path(), "/tmp");

  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  expectToolFilesGone();
}

TEST(Screen, Fnv1a) {
  EXPECT_EQ(base::fnv1a64(""), 14695981039346656037ull);
  EXPECT_EQ(base::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(base::fnv1a64("foobar"), 0x85944171f73967e8ull);
}

}  // namespace
}  // namespace agent
