// The capture logic over the real native capture, on a virtual X server (scripts/with-xvfb
// gives each run its own 1920 × 1080): the display's hints reach the tracker, screenshots and
// the tool fallback.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>
#include <cstdlib>

#include "internal/capture/screen.h"

#include "internal/base/process.h"

namespace agent {
namespace {

// Draws on the root window through the platform's test tool (X headers stay in the platform).
class Painter {
 public:
  // False when there is no display to draw on.
  bool fill(int x, int y, int w, int h, unsigned long rgb) {
    base::Process p;
    if (!p.start({X11_FILL, std::to_string(x), std::to_string(y), std::to_string(w), std::to_string(h),
                  std::to_string(rgb)})) {
      return false;
    }
    auto ended = p.run([](std::string_view) {}, [](std::string_view) {});
    return ended && *ended == base::ExitStatus{};
  }
};

// A JPEG the capture made, decoded to BGRX.
class Decoded {
 public:
  explicit Decoded(std::string_view jpeg) {
    tjhandle h = tjInitDecompress();
    int sub, cs;
    auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(h, data, jpeg.size(), &w_, &h_, &sub, &cs) == 0) {
      px_.resize(size_t(w_) * h_ * 4);
      tjDecompress2(h, data, jpeg.size(), px_.data(), w_, 0, h_, TJPF_BGRX, 0);
    }
    tjDestroy(h);
  }
  int width() const { return w_; }
  int height() const { return h_; }
  // Every channel of the pixel at (x, y) within tol of {b, g, r} (JPEG is lossy).
  bool near(int x, int y, std::array<int, 3> bgr, int tol) const {
    const uint8_t* p = px_.data() + (size_t(y) * w_ + x) * 4;
    for (int c = 0; c < 3; ++c) {
      if (std::abs(p[c] - bgr[size_t(c)]) > tol) return false;
    }
    return true;
  }

 private:
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> px_;
};

class CaptureX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(painter.fill(0, 0, 1920, 1080, 0x102030)) << "no X display (run under scripts/with-xvfb)";
    painter.fill(100, 100, 200, 100, 0xFF0000);
    painter.fill(1900, 1060, 20, 20, 0x00FF00);
  }
  Painter painter;
};

TEST_F(CaptureX11, AChangeOnTheScreenArrivesAsAPatch) {
  ScreenCapturer c;
  auto first = c.captureDelta(1920, 68, true, true);
  ASSERT_TRUE(first && first->ok) << (first ? "" : first.error().text());
  EXPECT_FALSE(first->patch);
  EXPECT_EQ(Decoded(first->jpeg).width(), 1920);
  EXPECT_FALSE(c.captureDelta(1920, 68, true, false)->ok);

  painter.fill(500, 300, 20, 20, 0x0000FF);
  auto d = c.captureDelta(1920, 68, true, false);
  ASSERT_TRUE(d && d->ok);
  EXPECT_TRUE(d->patch);
  EXPECT_EQ(std::tuple(d->x, d->y, d->w, d->h), std::tuple(496, 288, 32, 32));
  EXPECT_EQ(std::tuple(d->frameW, d->frameH), std::tuple(1920, 1080));
  const Decoded p(d->jpeg);
  ASSERT_EQ(std::pair(p.width(), p.height()), std::pair(32, 32));
  EXPECT_TRUE(p.near(14, 22, {255, 0, 0}, 40));
}

// Through the capturer, with the display's hints: every drawing arrives as the patch of exactly
// its box, however the drawings follow each other.
TEST_F(CaptureX11, EveryDrawingArrivesAsItsPatch) {
  ScreenCapturer c;
  ASSERT_TRUE(c.captureDelta(1920, 68, true, true)->ok);
  (void)c.captureDelta(1920, 68, true, false);  // whatever SetUp's drawing left to report
  struct Case {
    int x, y, w, h;
    unsigned long rgb;
    std::tuple<int, int, int, int> box;
  } cases[] = {
      {500, 300, 20, 20, 0x0000FF, {496, 288, 32, 32}},
      {0, 0, 1, 1, 0xFFFFFF, {0, 0, 16, 16}},
      {1919, 1079, 1, 1, 0x123456, {1904, 1072, 16, 8}},
      {700, 500, 40, 3, 0x00FF00, {688, 496, 64, 16}},
      {700, 500, 40, 3, 0x00FF00, {0, 0, 0, 0}},  // drawn again the same: nothing to send
      {1000, 100, 64, 64, 0xFF00FF, {992, 96, 80, 80}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.x << "," << k.y);
    painter.fill(k.x, k.y, k.w, k.h, k.rgb);
    auto d = c.captureDelta(1920, 68, true, false);
    ASSERT_TRUE(d) << d.error().text();
    if (std::get<2>(k.box) == 0) {
      EXPECT_FALSE(d->ok);
      continue;
    }
    ASSERT_TRUE(d->ok);
    EXPECT_TRUE(d->patch);
    EXPECT_EQ(std::tuple(int(d->x), int(d->y), int(d->w), int(d->h)), k.box);
    EXPECT_FALSE(c.captureDelta(1920, 68, true, false)->ok);  // and then nothing more
  }
}

TEST_F(CaptureX11, ScreenshotOfTheRightSize) {
  auto shot = ScreenCapturer().captureScreen();
  ASSERT_TRUE(shot) << shot.error().text();
  const Decoded d(shot->jpeg);
  EXPECT_EQ(std::pair(d.width(), d.height()), std::pair(1920, 1080));
  EXPECT_EQ(shot->info.at("width").as_int64(), 1920);
  EXPECT_EQ(shot->info.at("height").as_int64(), 1080);
  EXPECT_EQ(shot->info.at("logicalW").as_int64(), 1920);
  EXPECT_EQ(shot->info.at("scale").as_double(), 1.0);
  EXPECT_TRUE(d.near(200, 150, {0, 0, 255}, 12));
}

// The tool fallback on Linux: ImageMagick's import of the root window.
TEST_F(CaptureX11, ToolFallbackReadsTheScreen) {
  if (screenshotToolCommand("x").empty()) GTEST_SKIP() << "no screenshot tool installed";
  ScreenOps ops;
  ops.captureJPEG = [](const std::string&, int32_t, int32_t) { return NativeJPEG{}; };
  ScreenCapturer c(std::move(ops));
  auto shot = c.captureFast(1920, 78);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_EQ(std::pair(int(shot->width), int(shot->height)), std::pair(1920, 1080));
  EXPECT_EQ(shot->logicalW, 1920);
}

// In a fresh process of its own: the native capture keeps one X connection per process.
// Exit status 0 when the screenshot failed with a message: neither the native capture nor the
// tool can reach a display.
[[noreturn]] void screenshotWithoutDisplay() {
  ::unsetenv("DISPLAY");
  auto shot = ScreenCapturer().captureScreen();
  std::exit(!shot && !shot.error().text().empty() ? 0 : 1);
}

TEST(CaptureX11Death, NoDisplayIsAnErrorNotACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(screenshotWithoutDisplay(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent
