// The share frame, the watch of the user's input and the gate over them, on the virtual X
// server the test runs under: the user is played by xdotool, another X client, as the agent's
// own injection goes through the same XTest device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "internal/input/input.h"
#include "internal/input/local_input.h"
#include "internal/platform/api/share_indicator.h"

// Last: Xlib's macros (None, Status, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace agent {
namespace {

using namespace std::chrono_literals;

bool haveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}
bool haveXdotool() { return std::system("command -v xdotool >/dev/null") == 0; }

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; !cond();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The mapped children of the root named as the share frame names its windows.
int frameWindows(Display* d) {
  Window r, p, *children = nullptr;
  unsigned n = 0;
  XQueryTree(d, DefaultRootWindow(d), &r, &p, &children, &n);
  int found = 0;
  for (unsigned i = 0; i < n; ++i) {
    char* name = nullptr;
    XWindowAttributes a;
    if (XFetchName(d, children[i], &name) && name && std::string(name) == "support-share-frame" &&
        XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.override_redirect) {
      ++found;
    }
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

TEST(ShareFrame, LinesTheScreenAndLetsClicksThrough) {
  if (!haveDisplay()) GTEST_SKIP() << "no DISPLAY";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  // An application under the frame, over the whole screen, that notes the clicks it gets.
  const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = ButtonPressMask;
  Window below = XCreateWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, below);
  XSync(d, False);

  mm_share_indicator_show();
  EXPECT_TRUE(eventually([&] { return frameWindows(d) == 4; }));
  mm_share_indicator_show();  // shown again: still one frame
  EXPECT_EQ(frameWindows(d), 4);

  // A click on the frame's line, at each edge, reaches the window below.
  for (auto [x, y] : {std::pair{1, 1}, std::pair{w - 2, h / 2}, std::pair{w / 2, h - 2}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    mm_mouse_click(0, x, y);
    XEvent ev;
    bool got = eventually([&] {
      while (XCheckTypedWindowEvent(d, below, ButtonPress, &ev)) {
        if (ev.xbutton.x_root == x && ev.xbutton.y_root == y) return true;
      }
      return false;
    });
    EXPECT_TRUE(got);
  }

  mm_share_indicator_hide();
  EXPECT_EQ(frameWindows(d), 0);
  mm_share_indicator_hide();  // nothing shown: nothing to do
  XDestroyWindow(d, below);
  XCloseDisplay(d);
}

// The real watch and injection; the support window substituted (none here).
struct RealGate {
  RemoteInputGate gate{[] {
                         RemoteInputGateOps o = RemoteInputGateOps::native();
                         o.windowAt = [](double, double) { return false; };
                         o.windowFocused = [] { return false; };
                         return o;
                       }(),
                       {}};
  // What the agent does with one remote message: asks the gate, then injects for real.
  bool inject(const proto::Msg& m) {
    if (gate.admit(m)) return false;
    EXPECT_TRUE(handleInputNative(m, {}));
    return true;
  }
  bool heldOff() { return gate.admit(move(0.5, 0.5)).has_value(); }
  static proto::Msg move(double x, double y) {
    proto::Msg m;
    m.type = "input";
    m.action = "mouse_move";
    m.x = x;
    m.y = y;
    return m;
  }
};

TEST(LocalInput, TheUsersMouseAndKeysHoldOffRemoteInputButOurOwnNeverDo) {
  if (!haveDisplay() || !haveXdotool()) GTEST_SKIP() << "needs DISPLAY and xdotool";
  if (!mm_ax_is_trusted()) GTEST_SKIP() << "no XTest";
  RealGate g;
  // The agent's own moves, clicks and typing come back through the watch: never the user.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(g.inject(RealGate::move(0.1 + i * 0.02, 0.2 + i * 0.01))) << i;
    std::this_thread::sleep_for(10ms);
  }
  proto::Msg typing;
  typing.type = "input";
  typing.action = "type";
  typing.text = "abc";
  ASSERT_TRUE(g.inject(typing));
  std::this_thread::sleep_for(300ms);  // time for every echo to come back
  EXPECT_FALSE(g.heldOff());

  // The user moves the mouse (another client, through the same device).
  ASSERT_EQ(std::system("xdotool mousemove 13 17"), 0);
  EXPECT_TRUE(eventually([&] { return g.heldOff(); }));
  EXPECT_TRUE(eventually([&] { return !g.heldOff(); })) << "a second after the user stopped";

  // The user types.
  ASSERT_EQ(std::system("xdotool key --delay 20 x y"), 0);
  EXPECT_TRUE(eventually([&] { return g.heldOff(); }));
}

}  // namespace
}  // namespace agent
