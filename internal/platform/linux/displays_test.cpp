// Two displays side by side on one X screen (scripts/with-xorg-dummy: DUMMY0 1024×768 at
// 0,0, the main one, and DUMMY1 800×600 at 1024,0): the list, each display captured alone, and
// the pointer sent to known points of each through the input interpreter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/capture/displays.h"
#include "internal/input/input.h"
#include "internal/platform/api/cursor.h"
#include "internal/platform/api/screen.h"

// Last: Xlib's macros (None, Bool, ...) break the headers above.
#include <X11/Xlib.h>

namespace {

// Paints the root window: one colour on each display.
void paint(Display* d, int x, int y, int w, int h, unsigned long rgb) {
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, unsigned(w), unsigned(h));
  XFreeGC(d, gc);
  XSync(d, False);
}

// The BGRX pixel at (x, y) of a borrowed picture, as 0xRRGGBB.
unsigned long pixel(const uint8_t* px, int w, int x, int y) {
  const uint8_t* p = px + (size_t(y) * w + x) * 4;
  return (unsigned long)p[2] << 16 | (unsigned long)p[1] << 8 | p[0];
}

class TwoDisplays : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    displays_ = agent::nativeDisplays();
    if (displays_.size() < 2) GTEST_SKIP() << "the X server shows one display (run under scripts/with-xorg-dummy)";
    paint(dpy_, 0, 0, 1024, 768, 0xff0000);
    paint(dpy_, 1024, 0, 800, 600, 0x0000ff);
  }
  void TearDown() override {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy_ = nullptr;
  std::vector<agent::DisplayInfo> displays_;
};

TEST_F(TwoDisplays, ListsBothWithTheMainOneFirst) {
  ASSERT_EQ(displays_.size(), 2u);
  EXPECT_EQ(displays_[0], (agent::DisplayInfo{"DUMMY0", "DUMMY0", 0, 0, 1024, 768, 1024, 768, 1, true}));
  EXPECT_EQ(displays_[1], (agent::DisplayInfo{"DUMMY1", "DUMMY1", 1024, 0, 800, 600, 800, 600, 1, false}));
  double w = 0, h = 0;
  mm_main_display_logical_size(&w, &h);
  EXPECT_EQ(w, 1024);
  EXPECT_EQ(h, 768);
  EXPECT_EQ(agent::findDisplay(displays_, "HDMI-9").error().text(), "дисплей HDMI-9 не найден");
}

TEST_F(TwoDisplays, EachReaderCapturesItsOwnDisplay) {
  const uint32_t other = mm_screen_reader_open();
  ASSERT_NE(other, 0u);
  ASSERT_EQ(mm_screen_reader_select(other, "DUMMY1"), 0);
  EXPECT_EQ(mm_screen_reader_select(other, "HDMI-9"), -1);
  struct Case {
    uint32_t reader;
    int w, h;
    unsigned long colour;
  };
  for (const Case& c : {Case{0, 1024, 768, 0xff0000}, Case{other, 800, 600, 0x0000ff}}) {
    SCOPED_TRACE(c.reader);
    const uint8_t* px = nullptr;
    int32_t length, lw, lh, nw, nh, ow, oh, changed[4];
    uint32_t borrow = 0;
    ASSERT_EQ(mm_borrow_screen_bgra_as(c.reader, 0, 0, 0, &px, &length, &lw, &lh, &nw, &nh, &ow, &oh, &borrow,
                                       changed),
              0);
    EXPECT_EQ(ow, c.w);
    EXPECT_EQ(oh, c.h);
    EXPECT_EQ(lw, c.w);
    for (auto [x, y] : {std::pair{0, 0}, std::pair{c.w - 1, c.h - 1}, std::pair{c.w / 2, c.h / 2}}) {
      EXPECT_EQ(pixel(px, ow, x, y), c.colour) << x << "," << y;
    }
    mm_release_screen_bgra(borrow);
  }
  // A change drawn on the other display only is outside the first one's picture.
  paint(dpy_, 1100, 100, 10, 10, 0x00ff00);
  const uint8_t* px = nullptr;
  int32_t length, lw, lh, nw, nh, ow, oh, changed[4];
  uint32_t borrow = 0;
  ASSERT_EQ(mm_borrow_screen_bgra_as(other, 0, 0, 0, &px, &length, &lw, &lh, &nw, &nh, &ow, &oh, &borrow, changed), 0);
  EXPECT_EQ(pixel(px, ow, 80, 105), 0x00ff00u);
  if (changed[2] >= 0) {
    EXPECT_LE(changed[0], 76);
    EXPECT_GE(changed[0] + changed[2], 86);
  }
  mm_release_screen_bgra(borrow);
  mm_screen_reader_close(other);

  uint8_t* jpeg = nullptr;
  int32_t len, jw, jh, jow, joh;
  ASSERT_EQ(mm_capture_display_jpeg("DUMMY1", 0, 80, &jpeg, &len, &jw, &jh, &jow, &joh), 0);
  std::free(jpeg);
  EXPECT_EQ(jow, 800);
  EXPECT_EQ(joh, 600);
  EXPECT_EQ(mm_capture_display_jpeg("HDMI-9", 0, 80, &jpeg, &len, &jw, &jh, &jow, &joh), -1);
}

// Fractions and points of a message land on the display it names; the cursor seam sees them.
TEST_F(TwoDisplays, InputGoesToTheViewedDisplay) {
  struct Case {
    std::string display;
    double x, y;
    int wantX, wantY;
  };
  const Case cases[] = {
      {"", 0.5, 0.5, 512, 384},
      {"DUMMY1", 0.5, 0.5, 1424, 300},
      {"DUMMY1", 10, 20, 1034, 20},  // points count from the display's corner
      {"gone", 0.25, 0.5, 256, 384},  // a display that went: the main one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display + " " + std::to_string(c.x));
    proto::Msg m;
    m.type = "input";
    m.action = "move";
    m.x = c.x;
    m.y = c.y;
    m.display = c.display;
    ASSERT_TRUE(agent::handleInput(agent::InputOps{}, m));
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(rx, c.wantX);
    EXPECT_EQ(ry, c.wantY);
    double cx = -1, cy = -1;
    uint32_t shape = 0;
    ASSERT_EQ(mm_cursor_state(&cx, &cy, &shape), 0);
    EXPECT_EQ(cx, c.wantX);
    EXPECT_EQ(cy, c.wantY);
  }
  uint8_t* rgba = nullptr;
  int32_t w, h, hx, hy;
  uint32_t shape = 0;
  ASSERT_EQ(mm_cursor_image(&rgba, &w, &h, &hx, &hy, &shape), 0);
  std::free(rgba);
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
}

}  // namespace
