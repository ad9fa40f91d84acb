// Real injection on the virtual X server the test runs under, watched by an X client of our own:
// a window over the whole screen that records what reaches it, as any application would see it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "internal/input/clipboard.h"
#include "internal/input/held_input.h"
#include "internal/input/input.h"
#include "internal/input/input_session.h"
#include "internal/base/text.h"

// Last: Xlib's macros (None, Status, ...) would clash with the names above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status

extern char** environ;

namespace agent {
namespace {

using namespace std::chrono_literals;

struct Seen {
  int type;
  unsigned detail;  // button or key code
  int x, y;         // root coordinates
  unsigned state;   // modifier and button mask before the event
  KeySym sym;       // for key events: the symbol at level 0, looked up when the event arrived
  Time time;
};

// Polls cond (real time) until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  for (auto end = std::chrono::steady_clock::now() + limit; !cond();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

char32_t keysymToChar(KeySym ks) {
  if ((ks & 0xff000000) == 0x01000000) return static_cast<char32_t>(ks & 0x00ffffff);
  if (ks >= 0x20 && ks <= 0xff) return static_cast<char32_t>(ks);
  return 0;
}

class TestWindow {
 public:
  TestWindow() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    width = DisplayWidth(dpy_, screen);
    height = DisplayHeight(dpy_, screen);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   StructureNotifyMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy_, win_);
    for (XEvent e;;) {
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    // Load the keyboard description now, as toolkits do at start: Xlib would otherwise do it
    // on the first key event and miss the mapping changes that came just before.
    XkbKeycodeToKeysym(dpy_, 38, 0, 0);
    XSync(dpy_, False);
    ::pipe2(stop_, O_CLOEXEC);
    reader_ = std::thread([this] { read(); });
  }
  ~TestWindow() {
    if (!dpy_) return;
    [[maybe_unused]] auto n = ::write(stop_[1], "x", 1);
    reader_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Waits (real time) until at least n events of these types have arrived; returns them.
  std::vector<Seen> waitFor(std::initializer_list<int> types, size_t n, std::chrono::milliseconds limit = 3000ms) {
    std::vector<Seen> out;
    eventually(
        [&] {
          out = events(types);
          return out.size() >= n;
        },
        limit);
    return out;
  }
  std::vector<Seen> events(std::initializer_list<int> types) {
    std::lock_guard g(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (std::find(types.begin(), types.end(), s.type) != types.end()) out.push_back(s);
    }
    return out;
  }
  void clear() {
    std::lock_guard g(mu_);
    seen_.clear();
  }
  // Key presses other than those of modifier keys.
  std::vector<Seen> keyPresses(size_t n) {
    std::vector<Seen> out;
    eventually([&] {
      out.clear();
      for (const auto& s : events({KeyPress})) {
        if (!IsModifierKey(s.sym)) out.push_back(s);
      }
      return out.size() >= n;
    });
    return out;
  }

  int width = 0, height = 0;

 private:
  void read() {
    for (;;) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        record(e);
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, 100);
      if (fds[1].revents) return;
    }
  }
  void record(XEvent& e) {
    Seen s{e.type, 0, 0, 0, 0, NoSymbol, 0};
    switch (e.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        return;
      case KeyPress:
      case KeyRelease:
        s = {e.type, e.xkey.keycode, e.xkey.x_root, e.xkey.y_root, e.xkey.state, XLookupKeysym(&e.xkey, 0),
             e.xkey.time};
        break;
      case ButtonPress:
      case ButtonRelease:
        s = {e.type, e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root, e.xbutton.state, NoSymbol,
             e.xbutton.time};
        break;
      case MotionNotify:
        s = {e.type, 0, e.xmotion.x_root, e.xmotion.y_root, e.xmotion.state, NoSymbol, e.xmotion.time};
        break;
      default:
        return;
    }
    std::lock_guard g(mu_);
    seen_.push_back(s);
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  std::thread reader_;
};

// The server's view: pressed buttons and keys, independent of any window.
struct ServerState {
  unsigned buttons = 0;
  int x = 0, y = 0;
  std::vector<int> keysDown;
};
ServerState serverState() {
  ServerState st;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return st;
  Window root, child;
  int wx, wy;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &st.x, &st.y, &wx, &wy, &mask);
  st.buttons = mask & (Button1Mask | Button2Mask | Button3Mask);
  char keys[32];
  XQueryKeymap(d, keys);
  for (int k = 0; k < 256; ++k) {
    if (keys[k / 8] & (1 << (k % 8))) st.keysDown.push_back(k);
  }
  XCloseDisplay(d);
  return st;
}

proto::Msg input(std::string action, double x = 0, double y = 0, std::string button = {}) {
  proto::Msg m;
  m.type = "input";
  m.action = std::move(action);
  m.x = x;
  m.y = y;
  m.button = std::move(button);
  return m;
}

proto::Msg key(std::string k, std::optional<bool> down = {}) {
  proto::Msg m = input("key");
  m.key = std::move(k);
  m.down = down;
  return m;
}

void send(const proto::Msg& m) {
  auto st = handleInputNative(m, {});
  ASSERT_TRUE(st) << st.error().text();
}

class InputX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.ok()) << "no X display";
    ASSERT_TRUE(mm_ax_is_trusted());
  }
  void TearDown() override { mm_release_modifiers(); }
  TestWindow w;
};

TEST_F(InputX11, DisplaySizeAndAClickAtThePixel) {
  double dw = 0, dh = 0;
  mm_main_display_logical_size(&dw, &dh);
  EXPECT_EQ(dw, w.width);
  EXPECT_EQ(dh, w.height);

  send(input("click", 0.25, 0.5));
  auto ev = w.waitFor({ButtonPress, ButtonRelease}, 2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, ButtonPress);
  EXPECT_EQ(ev[0].detail, 1u);
  EXPECT_EQ(ev[0].x, w.width / 4);
  EXPECT_EQ(ev[0].y, w.height / 2);
  EXPECT_EQ(ev[1].type, ButtonRelease);
  EXPECT_EQ(ev[1].x, w.width / 4);

  // Another client asks the server where the pointer is.
  send(input("rightclick", 300, 200));
  FILE* p = ::popen("xdotool getmouselocation", "r");
  ASSERT_TRUE(p);
  char line[256] = {};
  ASSERT_TRUE(std::fgets(line, sizeof line, p));
  ::pclose(p);
  EXPECT_EQ(std::string(line).substr(0, 12), "x:300 y:200 ");
  ev = w.waitFor({ButtonPress}, 2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].detail, 3u);  // right

  // Far outside the screen: clamped to its edge, not wrapped around.
  send(input("click", 1e12, -1e12, "middle"));
  ev = w.waitFor({ButtonPress}, 3);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].detail, 2u);
  EXPECT_EQ(ev[2].x, w.width - 1);
  EXPECT_EQ(ev[2].y, 0);
}

// A toolkit counts a press as a double click when it follows the last one closely in time and
// place; both presses arrive at the same point, well inside the usual 400 ms.
TEST_F(InputX11, DoubleClickIsSeenAsOne) {
  send(input("dblclick", 0.5, 0.5));
  auto ev = w.waitFor({ButtonPress, ButtonRelease}, 4);
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].type, ButtonPress);
  EXPECT_EQ(ev[1].type, ButtonRelease);
  EXPECT_EQ(ev[2].type, ButtonPress);
  EXPECT_EQ(ev[3].type, ButtonRelease);
  EXPECT_EQ(ev[0].x, ev[2].x);
  EXPECT_EQ(ev[0].y, ev[2].y);
  EXPECT_LT(ev[2].time - ev[0].time, 400u);  // the usual double-click time
  EXPECT_GE(ev[1].time - ev[0].time, 10u);  // pressed for 10 ms, really
}

TEST_F(InputX11, DragFromOnePointToAnother) {
  send(input("mouse_down", 100, 100));
  send(input("mouse_drag", 400, 300));
  send(input("mouse_up", 400, 300));
  w.waitFor({ButtonRelease}, 1);
  auto ev = w.events({ButtonPress, ButtonRelease, MotionNotify});
  std::vector<Seen> press, release, held;
  for (const auto& s : ev) {
    if (s.type == ButtonPress) press.push_back(s);
    if (s.type == ButtonRelease) release.push_back(s);
    if (s.type == MotionNotify && (s.state & Button1Mask)) held.push_back(s);
  }
  ASSERT_EQ(press.size(), 1u);
  ASSERT_EQ(release.size(), 1u);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(press[0].x, 100);
  EXPECT_EQ(press[0].y, 100);
  EXPECT_EQ(held.back().x, 400);
  EXPECT_EQ(held.back().y, 300);
  EXPECT_EQ(release[0].x, 400);
  EXPECT_EQ(release[0].y, 300);
  EXPECT_TRUE(release[0].state & Button1Mask);
}

TEST_F(InputX11, ScrollAsWheelStepsWithTheRemainderCarried) {
  auto scroll = [](int64_t dx, int64_t dy) {
    proto::Msg m = input("scroll");
    m.deltaX = dx;
    m.deltaY = dy;
    send(m);
  };
  scroll(0, 120);  // two steps up, 20 left over
  scroll(0, 30);   // with the 20: one more
  for (int i = 0; i < 10; ++i) scroll(0, -5);  // small deltas add up: one step down
  scroll(-50, 0);  // right
  scroll(0, int64_t{1} << 40);  // capped
  auto ev = w.waitFor({ButtonPress}, 65);
  std::map<unsigned, int> count;
  for (size_t i = 0; i < ev.size() && i < 5; ++i) count[ev[i].detail]++;
  EXPECT_EQ(count[4], 3);
  EXPECT_EQ(count[5], 1);
  EXPECT_EQ(count[7], 1);
  EXPECT_EQ(ev.size(), 65u);  // 5 and the capped 60
}

TEST_F(InputX11, ShortcutsArriveWithTheirModifiers) {
  struct Case {
    const char* key;
    KeySym sym;
    unsigned state;
  } cases[] = {
      {"cmd+c", XK_c, ControlMask},  // Command acts as Control here
      {"ctrl+v", XK_v, ControlMask},
      {"shift+tab", XK_Tab, ShiftMask},
      {"alt+f4", XK_F4, Mod1Mask},
      {"ctrl+shift+Escape", XK_Escape, ControlMask | ShiftMask},
      {"Enter", XK_Return, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    w.clear();
    send(key(c.key));
    auto ev = w.keyPresses(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].sym, c.sym);
    EXPECT_EQ(ev[0].state & (ControlMask | ShiftMask | Mod1Mask), c.state);
    EXPECT_TRUE(eventually([] { return serverState().keysDown.empty(); }));  // all let go
  }
}

// Every name of the key table reaches the client as the key at that place (US layout).
TEST_F(InputX11, TheKeyTableOnAUSLayout) {
  const std::map<std::string, std::string> want = {
      {"=", "equal"},        {"-", "minus"},       {"]", "bracketright"}, {"[", "bracketleft"},
      {"'", "apostrophe"},   {";", "semicolon"},   {"\\", "backslash"},   {",", "comma"},
      {"/", "slash"},        {".", "period"},      {"`", "grave"},        {"enter", "Return"},
      {"return", "Return"},  {"tab", "Tab"},       {"space", "space"},    {"backspace", "BackSpace"},
      {"escape", "Escape"},  {"esc", "Escape"},    {"delete", "Delete"},  {"home", "Home"},
      {"end", "End"},        {"pageup", "Prior"},  {"pagedown", "Next"},  {"arrowleft", "Left"},
      {"left", "Left"},      {"arrowright", "Right"}, {"right", "Right"}, {"arrowdown", "Down"},
      {"down", "Down"},      {"arrowup", "Up"},    {"up", "Up"},
  };
  for (const auto& k : keyTable()) {
    const std::string name(k.name);
    SCOPED_TRACE(name);
    std::string expected = want.contains(name) ? want.at(name) : name;
    if (name.size() >= 2 && name[0] == 'f') expected = "F" + name.substr(1);
    w.clear();
    send(key(name));
    auto ev = w.keyPresses(1);
    ASSERT_EQ(ev.size(), 1u);
    const char* got = XKeysymToString(ev[0].sym);
    EXPECT_EQ(std::string(got ? got : "?"), expected);
  }
}

TEST_F(InputX11, UnicodeTypingIndependentOfTheLayout) {
  const std::string text = "Привет, мир! ✓ 😀";
  proto::Msg m = input("type");
  m.text = text;
  send(m);
  const size_t n = base::runeCount(text);
  auto ev = w.keyPresses(n);
  std::string got;
  for (const auto& s : ev) base::appendRune(got, keysymToChar(s.sym));
  EXPECT_EQ(got, text);
  for (const auto& s : ev) EXPECT_EQ(s.state & (ShiftMask | ControlMask | Mod1Mask), 0u);

  // A key press of a character types it once; its release types nothing.
  w.clear();
  send(key("ж", true));
  send(key("ж", false));
  ev = w.keyPresses(1);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(w.keyPresses(1).size(), 1u);
  EXPECT_EQ(keysymToChar(ev[0].sym), U'ж');
}

// More distinct characters than there are spare key codes: codes are bound again, each only
// once clients have read its previous symbol.
TEST_F(InputX11, MoreCharactersThanSpareKeyCodes) {
  const std::string text = "Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖИК ЙОГУРТ Щ";
  proto::Msg m = input("type");
  m.text = text;
  send(m);
  auto ev = w.keyPresses(base::runeCount(text));
  std::string got;
  for (const auto& s : ev) base::appendRune(got, keysymToChar(s.sym));
  EXPECT_EQ(got, text);
}

TEST_F(InputX11, TemporaryKeyMappingsAreRestored) {
  auto spares = [] {
    Display* d = XOpenDisplay(nullptr);
    int lo, hi, per;
    XDisplayKeycodes(d, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(d, lo, hi - lo + 1, &per);
    int empty = 0;
    for (int k = lo; k <= hi; ++k) {
      bool e = true;
      for (int j = 0; j < per; ++j) e = e && map[(k - lo) * per + j] == NoSymbol;
      empty += e;
    }
    XFree(map);
    XCloseDisplay(d);
    return empty;
  };
  mm_release_modifiers();  // whatever earlier tests left mapped
  const int before = spares();
  proto::Msg m = input("type");
  m.text = "ёжик";
  send(m);
  EXPECT_EQ(spares(), before - 4);
  send(m);  // typed again at once: the same bindings serve
  EXPECT_EQ(spares(), before - 4);
  // Kept while the operator types in bursts; given back when the input ends.
  mm_release_modifiers();
  EXPECT_EQ(spares(), before);
}

TEST_F(InputX11, PasteGoesThroughTheClipboard) {
  proto::Msg m = input("paste");
  m.text = "вставка ✓";
  send(m);
  EXPECT_EQ(getClipboardTextNative().value(), "вставка ✓");
  auto ev = w.keyPresses(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].sym, XK_a);
  EXPECT_EQ(ev[1].sym, XK_v);
  EXPECT_EQ(ev[0].state & ControlMask, ControlMask);
  EXPECT_EQ(ev[1].state & ControlMask, ControlMask);
}

// The server's current key code for a symbol, as a client starting now would find it.
int keycodeOf(KeySym sym) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  const int kc = XKeysymToKeycode(d, sym);
  XCloseDisplay(d);
  return kc;
}

// Switches the server's layout for one test; the US layout comes back at the end.
class Layout {
 public:
  explicit Layout(const std::string& name) { ok = std::system(("setxkbmap " + name).c_str()) == 0; }
  ~Layout() { [[maybe_unused]] int rc = std::system("setxkbmap us"); }
  bool ok = false;
};

// A shortcut's letter is pressed where the layout has it: on AZERTY select-all must not be
// Command+Q (the US "a" position), on QWERTZ undo must not be Command+Y. Typed text stays
// layout-independent.
TEST_F(InputX11, ChordLettersFollowTheKeyboardLayout) {
  const struct {
    const char* layout;
    const char* key;
    KeySym sym;
  } cases[] = {
      {"fr", "cmd+a", XK_a}, {"fr", "ctrl+z", XK_z}, {"fr", "alt+m", XK_m}, {"fr", "cmd+v", XK_v},
      {"de", "cmd+z", XK_z}, {"de", "ctrl+y", XK_y}, {"us", "cmd+a", XK_a},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " " + c.key);
    Layout layout(c.layout);
    ASSERT_TRUE(layout.ok);
    w.clear();
    send(key(c.key));
    auto ev = w.keyPresses(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].detail, unsigned(keycodeOf(c.sym)));
    EXPECT_NE(ev[0].state & (ControlMask | Mod1Mask), 0u);
  }

  Layout french("fr");
  ASSERT_TRUE(french.ok);
  ASSERT_NE(keycodeOf(XK_a), 38);  // the US "a" position types q here
  w.clear();
  proto::Msg m = input("paste");
  m.text = "collé";
  send(m);
  auto ev = w.keyPresses(2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].detail, unsigned(keycodeOf(XK_a)));
  EXPECT_EQ(ev[1].detail, unsigned(keycodeOf(XK_v)));

  w.clear();
  proto::Msg t = input("type");
  t.text = "qaz\tw\n";
  send(t);
  ev = w.keyPresses(6);
  std::string got;
  for (const auto& s : ev) {
    if (s.sym == XK_Tab) got += '\t';
    else if (s.sym == XK_Return) got += '\n';
    else base::appendRune(got, keysymToChar(s.sym));
  }
  EXPECT_EQ(got, "qaz\tw\n");
}

TEST_F(InputX11, ClipboardRoundTripAndCut) {
  ASSERT_TRUE(setClipboardTextNative("Привет, мир"));
  EXPECT_EQ(getClipboardTextNative().value(), "Привет, мир");
  std::string big = "a";
  while (big.size() < 300000) big += "Ж";
  ASSERT_TRUE(setClipboardTextNative(big));
  auto got = getClipboardTextNative();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->size(), 262143u);
  EXPECT_EQ(*got, big.substr(0, 262143));
  ASSERT_TRUE(setClipboardTextNative(""));
  EXPECT_EQ(getClipboardTextNative().value(), "");
}

// What remote input left pressed, let go of through the real interpreter: nothing stays down on
// the server, and the pointer stays where it was.
TEST_F(InputX11, HeldInputIsLetGoOfInPlace) {
  HeldInput held(handleInputNative);
  auto press = [&](const proto::Msg& m) {
    send(m);
    held.record(m);
  };
  press(input("mouse_down", 0.5, 0.5));
  press(key("cmd+a", true));
  ServerState st = serverState();
  EXPECT_EQ(st.buttons, unsigned{Button1Mask});
  EXPECT_EQ(st.keysDown.size(), 2u);  // Control and A

  held.releaseHeldInput();
  ASSERT_TRUE(eventually([] {
    auto now = serverState();
    return now.buttons == 0 && now.keysDown.empty();
  }));
  st = serverState();
  EXPECT_EQ(st.x, w.width / 2);  // released in place, not in a corner
  EXPECT_EQ(st.y, w.height / 2);
  auto ev = w.waitFor({ButtonRelease}, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].x, w.width / 2);
}

// A key pressed, then a burst that fills the connection's input queue: the key's release still
// gets through, and the server sees the key up without any held-input clean-up.
TEST_F(InputX11, AReleaseAfterAFullQueueLetsTheKeyUp) {
  std::latch busyEntered{1}, busyRelease{1};
  std::mutex mu;
  std::vector<proto::Msg> answers;  // guarded by mu
  proto::SessionEnv env;
  env.peerBlocked = [](std::string_view) { return false; };
  env.inputEnabled = [] { return true; };
  env.send = [&](const proto::Msg& m) {
    std::lock_guard g(mu);
    answers.push_back(m);
  };
  auto answer = [&](const std::string& id) {
    std::optional<proto::Msg> found;
    eventually([&] {
      std::lock_guard g(mu);
      for (const auto& a : answers) {
        if (a.id == id) found = a;
      }
      return found.has_value();
    });
    return found;
  };
  HeldInput held(handleInputNative);
  InputSession session(
      env,
      [&](const proto::Msg& m, const InputStop& stop) {
        if (m.id == "busy") {
          busyEntered.count_down();
          busyRelease.wait();
          return base::Status{};
        }
        return handleInputNative(m, stop);
      },
      held);
  // Declared after the session: lets its worker go before the session joins it, also when an
  // assertion ends the test early.
  std::atomic<bool> released{false};
  auto releaseWorker = [&] {
    if (!released.exchange(true)) busyRelease.count_down();
  };
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } atExit{releaseWorker};
  auto withId = [](proto::Msg m, std::string id) {
    m.id = std::move(id);
    return m;
  };

  session.enqueue(withId(key("a", true), "press"), "");
  ASSERT_TRUE(answer("press"));
  EXPECT_EQ(serverState().keysDown.size(), 1u);
  session.enqueue(withId(input("type"), "busy"), "");
  busyEntered.wait();
  for (int i = 0; i <= 64; ++i) session.enqueue(withId(input("type"), "fill" + std::to_string(i)), "");
  ASSERT_TRUE(answer("fill64"));
  EXPECT_EQ(answer("fill64")->error, "очередь ввода переполнена");
  session.enqueue(withId(key("a", false), "release"), "");
  releaseWorker();
  auto r = answer("release");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->error;
  EXPECT_TRUE(eventually([] { return serverState().keysDown.empty(); }));
  session.close();
}

// In a fresh process: an X server of its own, which then goes away.
void injectIntoAServerThatDies() {
  int p[2];
  if (::pipe(p) != 0) std::exit(3);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 3);
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", nullptr};
  pid_t xvfb;
  if (posix_spawnp(&xvfb, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::exit(4);
  ::close(p[1]);
  std::string number;
  for (char ch; ::read(p[0], &ch, 1) == 1 && ch != '\n';) number += ch;
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  if (!mm_ax_is_trusted()) std::exit(5);
  mm_mouse_move(10, 10);
  ::kill(xvfb, SIGKILL);
  ::waitpid(xvfb, nullptr, 0);
  mm_mouse_click(0, 20, 20);  // the connection breaks in here
  const bool refused = !mm_ax_is_trusted() && !handleInputNative(input("click"), {});
  std::fprintf(stderr, refused ? "survived and refused\n" : "survived but did not refuse\n");
  std::exit(0);
}

// A server that goes away turns into refusals, not into the end of the process.
TEST(InputX11Lost, ALostServerIsAnErrorNotAnExit) {
#if defined(__SANITIZE_THREAD__)
  // libX11 1.8 unlocks the display's lock twice when an I/O error handler returns (once in
  // _XIOError, once in the call that met the error); harmless, as the display is closed right
  // after, but ThreadSanitizer rightly reports it.
  GTEST_SKIP() << "libX11's I/O-error return path is not clean under ThreadSanitizer";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(injectIntoAServerThatDies(), ::testing::ExitedWithCode(0), "survived and refused");
}

}  // namespace
}  // namespace agent
