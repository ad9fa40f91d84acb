// The real capture on a virtual X server (scripts/with-xvfb gives each run its own 1920 × 1080).
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <latch>
#include <thread>

#include "internal/agent/screen.h"
#include "internal/agent/screen_native.h"
#include "internal/base/process.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>

namespace agent {
namespace {

// An X client of the test's own that paints on the root window.
class Painter {
 public:
  Painter() : dpy_(XOpenDisplay(nullptr)) {}
  ~Painter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  explicit operator bool() const { return dpy_ != nullptr; }
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    const Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);  // 24-bit TrueColor: the pixel value is 0xRRGGBB
    XFillRectangle(dpy_, root, gc, x, y, unsigned(w), unsigned(h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

struct Px {
  int b, g, r;
  bool operator==(const Px&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Px& p) {
  return os << "(" << p.b << "," << p.g << "," << p.r << ")";
}

Px at(const uint8_t* px, int w, int x, int y) {
  const uint8_t* p = px + (size_t(y) * w + x) * 4;
  return {p[0], p[1], p[2]};
}
bool near(Px a, Px b, int tol = 8) {
  return std::abs(a.b - b.b) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.r - b.r) <= tol;
}

struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};
Decoded decode(std::string_view jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub, cs;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(h, data, jpeg.size(), &d.w, &d.h, &sub, &cs) == 0) {
    d.px.resize(size_t(d.w) * d.h * 4);
    tjDecompress2(h, data, jpeg.size(), d.px.data(), d.w, 0, d.h, TJPF_BGRX, 0);
  }
  tjDestroy(h);
  return d;
}

struct Capture {
  int32_t rc = -1, length = 0, lw = 0, lh = 0, nw = 0, nh = 0, ow = 0, oh = 0;
  MallocBuffer px;
};
Capture captureBGRA(int maxWidth, bool high) {
  Capture c;
  uint8_t* px = nullptr;
  c.rc = mm_capture_screen_bgra(maxWidth, high, &px, &c.length, &c.lw, &c.lh, &c.nw, &c.nh, &c.ow, &c.oh);
  c.px.reset(px);
  return c;
}

class ScreenX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(painter) << "no X display (run under scripts/with-xvfb)";
    painter.fill(0, 0, 1920, 1080, 0x102030);
    painter.fill(100, 100, 200, 100, 0xFF0000);
    painter.fill(1900, 1060, 20, 20, 0x00FF00);
  }
  Painter painter;
};

TEST_F(ScreenX11, CapturesTheRootWindowExactly) {
  Capture c = captureBGRA(0, false);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(std::tuple(c.nw, c.nh, c.ow, c.oh, c.lw, c.lh), std::tuple(1920, 1080, 1920, 1080, 1920, 1080));
  ASSERT_EQ(c.length, 1920 * 1080 * 4);
  const uint8_t* p = c.px.get();
  EXPECT_EQ(at(p, 1920, 10, 10), (Px{0x30, 0x20, 0x10}));
  EXPECT_EQ(at(p, 1920, 100, 100), (Px{0, 0, 255}));
  EXPECT_EQ(at(p, 1920, 299, 199), (Px{0, 0, 255}));
  EXPECT_EQ(at(p, 1920, 300, 150), (Px{0x30, 0x20, 0x10}));
  EXPECT_EQ(at(p, 1920, 1919, 1079), (Px{0, 255, 0}));

  double w = 0, h = 0;
  mm_main_display_logical_size(&w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(1920.0, 1080.0));
}

TEST_F(ScreenX11, ScalesInBothQualities) {
  for (bool high : {false, true}) {
    SCOPED_TRACE(high ? "high" : "low");
    Capture c = captureBGRA(960, high);
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(std::tuple(c.nw, c.ow, c.oh), std::tuple(1920, 960, 540));
    ASSERT_EQ(c.length, 960 * 540 * 4);
    EXPECT_TRUE(near(at(c.px.get(), 960, 75, 75), {0, 0, 255}));
    EXPECT_TRUE(near(at(c.px.get(), 960, 400, 400), {0x30, 0x20, 0x10}));
  }

  uint8_t* jpeg = nullptr;
  int32_t len, lw, lh, ow, oh;
  ASSERT_EQ(mm_capture_screen_jpeg(960, 90, &jpeg, &len, &lw, &lh, &ow, &oh), 0);
  MallocBuffer owned(jpeg);
  EXPECT_EQ(std::tuple(lw, lh, ow, oh), std::tuple(1920, 1080, 960, 540));
  Decoded d = decode({reinterpret_cast<const char*>(jpeg), size_t(len)});
  ASSERT_EQ(std::pair(d.w, d.h), std::pair(960, 540));
  EXPECT_TRUE(near(at(d.px.data(), 960, 75, 75), {0, 0, 255}, 12));
}

TEST_F(ScreenX11, AChangeOnTheScreenArrivesAsAPatch) {
  ScreenCapturer c;
  auto first = c.captureDelta(1920, 68, true, true);
  ASSERT_TRUE(first && first->ok) << (first ? "" : first.error().text());
  EXPECT_FALSE(first->patch);
  EXPECT_EQ(decode(first->jpeg).w, 1920);
  EXPECT_FALSE(c.captureDelta(1920, 68, true, false)->ok);

  painter.fill(500, 300, 20, 20, 0x0000FF);
  auto d = c.captureDelta(1920, 68, true, false);
  ASSERT_TRUE(d && d->ok);
  EXPECT_TRUE(d->patch);
  EXPECT_EQ(std::tuple(d->x, d->y, d->w, d->h), std::tuple(496, 288, 32, 32));
  EXPECT_EQ(std::tuple(d->frameW, d->frameH), std::tuple(1920, 1080));
  Decoded p = decode(d->jpeg);
  ASSERT_EQ(std::pair(p.w, p.h), std::pair(32, 32));
  EXPECT_TRUE(near(at(p.px.data(), 32, 14, 22), {255, 0, 0}, 40));
}

TEST_F(ScreenX11, ScreenshotOfTheRightSize) {
  auto shot = screenCapturer().captureScreen();
  ASSERT_TRUE(shot) << shot.error().text();
  Decoded d = decode(shot->jpeg);
  EXPECT_EQ(std::pair(d.w, d.h), std::pair(1920, 1080));
  EXPECT_EQ(shot->info.at("width").as_int64(), 1920);
  EXPECT_EQ(shot->info.at("height").as_int64(), 1080);
  EXPECT_EQ(shot->info.at("logicalW").as_int64(), 1920);
  EXPECT_EQ(shot->info.at("scale").as_double(), 1.0);
  EXPECT_TRUE(near(at(d.px.data(), 1920, 200, 150), {0, 0, 255}, 12));
}

// The tool fallback on Linux: ImageMagick's import of the root window.
TEST_F(ScreenX11, ToolFallbackReadsTheScreen) {
  if (screenshotToolCommand("x").empty()) GTEST_SKIP() << "no screenshot tool installed";
  ScreenOps ops;
  ops.captureJPEG = [](int32_t, int32_t) { return NativeJPEG{}; };
  ScreenCapturer c(std::move(ops));
  auto shot = c.captureFast(1920, 78);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_EQ(std::pair(int(shot->width), int(shot->height)), std::pair(1920, 1080));
  EXPECT_EQ(shot->logicalW, 1920);
}

// Each in a fresh process of its own: the capture keeps one X connection per process.
class ScreenX11Death : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit status 0 when every capture failed cleanly without a display.
[[noreturn]] void captureWithoutDisplay() {
  ::unsetenv("DISPLAY");
  const bool failed = captureBGRA(0, false).rc == -1;
  double w = 1, h = 1;
  mm_main_display_logical_size(&w, &h);
  auto shot = screenCapturer().captureScreen();  // the tool cannot reach a display either
  std::exit(failed && w == 0 && h == 0 && !shot && !shot.error().text().empty() ? 0 : 1);
}

// A virtual X server of our own; it writes its display number to our pipe.
class OwnServer {
 public:
  OwnServer(const char* size) {
    if (!xvfb_.start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp"})) return;
    std::latch ready(1);
    reader_ = std::thread([this, &ready] {
      bool told = false;
      (void)xvfb_.run(
          [&](std::string_view b) {
            number_.append(b);
            if (!told && number_.find('\n') != std::string::npos) {
              told = true;
              ready.count_down();
            }
          },
          [](std::string_view) {});
      if (!told) ready.count_down();
    });
    ready.wait();
  }
  ~OwnServer() { kill(); }
  std::string display() const { return ":" + number_.substr(0, number_.find('\n')); }
  void kill() {
    xvfb_.killGroup();
    if (reader_.joinable()) reader_.join();
  }

 private:
  base::Process xvfb_;
  std::string number_;  // written by the reader before `ready`, read after
  std::thread reader_;
};

// Exit status 0 when a capture works on a server of our own, fails (and the process is still
// there) once that server is gone, and works again on the next server.
[[noreturn]] void captureAcrossALostServer() {
  OwnServer first("320x200x24");
  ::setenv("DISPLAY", first.display().c_str(), 1);
  const Capture live = captureBGRA(0, false);
  first.kill();
  const Capture lost = captureBGRA(0, false);
  const Capture again = captureBGRA(0, false);
  OwnServer second("640x480x24");
  ::setenv("DISPLAY", second.display().c_str(), 1);
  const Capture next = captureBGRA(0, false);
  const bool ok =
      live.rc == 0 && live.ow == 320 && lost.rc == -1 && again.rc == -1 && next.rc == 0 && next.ow == 640;
  std::exit(ok ? 0 : 1);
}

TEST_F(ScreenX11Death, NoDisplayIsAnErrorNotACrash) {
  EXPECT_EXIT(captureWithoutDisplay(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ScreenX11Death, ALostServerIsAnErrorNotAnExitAndTheNextOneIsUsed) {
#if defined(__SANITIZE_THREAD__)
  // libX11 unlocks the display's mutex twice when a request meets a lost connection (once in
  // its I/O error path, once in the request): harmless there, but ThreadSanitizer stops on it.
  GTEST_SKIP() << "libX11's lost-connection path under ThreadSanitizer";
#endif
  EXPECT_EXIT(captureAcrossALostServer(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agent
