// The real capture on a virtual X server (scripts/with-xvfb gives each run its own 1920 × 1080).
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>

#include "internal/platform/api/screen.h"
#include "internal/base/process.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>

namespace platform {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<uint8_t, FreeDeleter>;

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

// One mm_borrow_screen_bgra, given back when it goes.
struct Borrow {
  int32_t rc = -1, length = 0, lw = 0, lh = 0, nw = 0, nh = 0, ow = 0, oh = 0;
  const uint8_t* px = nullptr;
  uint32_t id = 0;
  int32_t changed[4] = {};
  explicit Borrow(int maxWidth = 0) {
    rc = mm_borrow_screen_bgra(maxWidth, 0, &px, &length, &lw, &lh, &nw, &nh, &ow, &oh, &id, changed);
  }
  // As `reader`, grabbing only when something may have changed when ifChanged is set.
  Borrow(uint32_t reader, bool ifChanged) {
    rc = mm_borrow_screen_bgra_as(reader, ifChanged, 0, 0, &px, &length, &lw, &lh, &nw, &nh, &ow, &oh, &id,
                                  changed);
  }
  ~Borrow() {
    if (rc == 0) mm_release_screen_bgra(id);
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  // The reported box covers (x, y, w, h).
  bool covers(int x, int y, int w, int h) const {
    return changed[2] >= 0 && changed[0] <= x && changed[1] <= y && changed[0] + changed[2] >= x + w &&
           changed[1] + changed[3] >= y + h;
  }
};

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

// A borrowed picture stays as it was while later ones are taken, and each borrow says where it
// can differ from the one before: nowhere after a still moment, around whatever was drawn, on
// the root window or in a window on it, and nothing known for a scaled picture.
TEST_F(ScreenX11, BorrowsStayIntactAndSayWhatWasDrawn) {
  auto first = std::make_unique<Borrow>();
  ASSERT_EQ(first->rc, 0);
  EXPECT_EQ(std::tuple(first->ow, first->oh, first->length), std::tuple(1920, 1080, 1920 * 1080 * 4));
  { Borrow settle; }  // the next report still holds what SetUp drew before `first`
  {
    Borrow still;
    ASSERT_EQ(still.rc, 0);
    EXPECT_EQ(still.id, first->id + 2);
    EXPECT_EQ(std::tuple(still.changed[2], still.changed[3]), std::tuple(0, 0)) << "nothing was drawn";
  }

  painter.fill(500, 300, 20, 20, 0x0000FF);
  {
    Borrow after;
    ASSERT_EQ(after.rc, 0);
    EXPECT_NE(after.px, first->px);
    EXPECT_TRUE(after.covers(500, 300, 20, 20));
    EXPECT_EQ(at(after.px, 1920, 505, 305), (Px{255, 0, 0}));
    EXPECT_EQ(at(first->px, 1920, 505, 305), (Px{0x30, 0x20, 0x10}));  // held: untouched
  }
  first.reset();

  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  const Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 800, 600, 100, 80, 0, 0, 0x102030);
  XMapWindow(d, win);
  XSync(d, False);
  { Borrow mapped; }
  { Borrow settled; }
  GC gc = XCreateGC(d, win, 0, nullptr);
  XSetForeground(d, gc, 0x00FF00);
  XFillRectangle(d, win, gc, 10, 10, 30, 30);
  XSync(d, False);
  {
    Borrow inWindow;
    ASSERT_EQ(inWindow.rc, 0);
    EXPECT_TRUE(inWindow.covers(810, 610, 30, 30));
    EXPECT_EQ(at(inWindow.px, 1920, 820, 620), (Px{0, 255, 0}));
  }
  XFreeGC(d, gc);
  XDestroyWindow(d, win);
  XCloseDisplay(d);

  { Borrow whole; }
  Borrow scaled(960);
  ASSERT_EQ(scaled.rc, 0);
  EXPECT_EQ(scaled.ow, 960);
  EXPECT_EQ(scaled.changed[2], -1);
  Borrow afterScaled;
  EXPECT_EQ(afterScaled.changed[2], -1);  // the one before was scaled
}

// Readers taking turns (the relay stream and an H.264 source) each get their own numbering and
// their own account of what changed: a drawing is told to both, whoever grabbed in between,
// and a reader that asks only for changes grabs nothing on a still screen.
TEST_F(ScreenX11, ReadersTakingTurnsKeepTheirOwnAccount) {
  const uint32_t reader = mm_screen_reader_open();
  ASSERT_NE(reader, 0u);
  const uint32_t other = mm_screen_reader_open();
  EXPECT_NE(other, reader);
  mm_screen_reader_close(other);
  { Borrow relay; }
  { Borrow source(reader, false); }
  { Borrow settle; }  // what SetUp drew, told to both
  { Borrow settle(reader, false); }

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    painter.fill(500 + round * 100, 300, 20, 20, 0x0000FF + unsigned(round));
    {
      Borrow relay;
      ASSERT_EQ(relay.rc, 0);
      EXPECT_EQ(relay.id >> 24, 0u);
      EXPECT_TRUE(relay.covers(500 + round * 100, 300, 20, 20));
    }
    {
      Borrow source(reader, true);
      ASSERT_EQ(source.rc, 0);
      EXPECT_EQ(source.id >> 24, reader);
      EXPECT_TRUE(source.covers(500 + round * 100, 300, 20, 20)) << "drawn before the relay's grab";
    }
    Borrow still(reader, true);
    EXPECT_EQ(still.rc, 1) << "nothing drawn: nothing grabbed";
    EXPECT_EQ(still.id, 0u);
  }
  { Borrow settle; }  // the last drawing, reported right after the relay's last grab
  {
    Borrow relay;
    EXPECT_EQ(std::tuple(relay.changed[2], relay.changed[3]), std::tuple(0, 0));
  }
  Borrow held(reader, false);
  ASSERT_EQ(held.rc, 0);
  mm_screen_reader_close(reader);
  EXPECT_EQ(Borrow(reader, false).rc, -1);  // a closed reader borrows nothing...
  EXPECT_EQ(at(held.px, 1920, 505, 305), (Px{255, 0, 0}));  // ...and what it holds stays readable
}

// Each in a fresh process of its own: the capture keeps one X connection per process.
class ScreenX11Death : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exit status 0 when every capture failed cleanly without a display.
[[noreturn]] void captureWithoutDisplay() {
  ::unsetenv("DISPLAY");
  const bool failed = captureBGRA(0, false).rc == -1 && Borrow().rc == -1;
  double w = 1, h = 1;
  mm_main_display_logical_size(&w, &h);
  std::exit(failed && w == 0 && h == 0 ? 0 : 1);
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
  auto held = std::make_unique<Borrow>();  // outlives its server
  first.kill();
  const Capture lost = captureBGRA(0, false);
  const Capture again = captureBGRA(0, false);
  OwnServer second("640x480x24");
  ::setenv("DISPLAY", second.display().c_str(), 1);
  const Capture next = captureBGRA(0, false);
  const Borrow fresh;
  const bool heldReadable = held->rc == 0 && held->ow == 320 && held->px[held->length - 1] == 0;
  held.reset();
  const bool ok = live.rc == 0 && live.ow == 320 && lost.rc == -1 && again.rc == -1 && next.rc == 0 &&
                  next.ow == 640 && heldReadable && fresh.rc == 0 && fresh.changed[2] == -1;
  second.kill();  // std::exit runs no destructors of this frame: the server would outlive us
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
}  // namespace platform
