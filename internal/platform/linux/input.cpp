// Input injection on X11 through XTest, into $DISPLAY: the event lists of
// platform/common/input_events.h replayed, as the macOS layer posts them.
//
// One connection for the process, opened on first use and again after the server went away;
// its mutex is held for a whole gesture (a click with its pauses included), so gestures from
// several threads never interleave and a gesture's fixed pauses are real: every gesture ends
// with XSync, so its events have reached the server before the call returns.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/api/input.h"
#include "internal/platform/common/input_events.h"
#include "internal/platform/linux/display.h"

namespace {

namespace input = platform::input;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Pixels of a scroll delta per wheel step (buttons 4-7): about what one step scrolls in X
// applications (three lines). Smaller deltas add up across calls.
constexpr int64_t kPixelsPerWheelStep = 50;
// At most this many wheel steps per axis and call: a huge delta must not block input for long.
constexpr int64_t kMaxWheelSteps = 60;
// Clients learn of a mapping change asynchronously (they fetch the new keyboard map when they
// get round to the notification), so a key event that follows the change too closely is read
// with the old symbol. Hence: a key code is pressed only this long after its mapping changed...
constexpr auto kBindSettle = milliseconds(20);
// ...is bound to another symbol only this long after its last press...
constexpr auto kRemapGrace = milliseconds(200);
// ...and gets its empty mapping back only after this long unused (or when the operator's input
// ends, with the modifiers), so typing in bursts finds its characters still bound.
constexpr auto kRestoreIdle = milliseconds(3000);
// A display that could not be opened is tried again after this long, not on every call.
constexpr auto kReopenAfter = milliseconds(1000);

// macOS virtual key code → X key code of the key at the same place on a PC keyboard (Linux
// evdev code + 8, the X server's standard numbering). Positional, so shortcuts and editing
// keys do not depend on the active layout; 0 = no such key.
constexpr std::array<uint8_t, 128> kPositional = [] {
  std::array<uint8_t, 128> t{};
  constexpr int pairs[][2] = {
      // letters
      {0, 30}, {1, 31}, {2, 32}, {3, 33}, {4, 35}, {5, 34}, {6, 44}, {7, 45}, {8, 46}, {9, 47},
      {11, 48}, {12, 16}, {13, 17}, {14, 18}, {15, 19}, {16, 21}, {17, 20}, {31, 24}, {32, 22},
      {34, 23}, {35, 25}, {37, 38}, {38, 36}, {40, 37}, {45, 49}, {46, 50},
      // digits
      {18, 2}, {19, 3}, {20, 4}, {21, 5}, {22, 7}, {23, 6}, {25, 10}, {26, 8}, {28, 9}, {29, 11},
      // punctuation: = - ] [ ' ; \ , / . `
      {24, 13}, {27, 12}, {30, 27}, {33, 26}, {39, 40}, {41, 39}, {42, 43}, {43, 51}, {44, 53},
      {47, 52}, {50, 41},
      // return, tab, space, backspace, escape, forward delete, home, end, page up/down
      {36, 28}, {48, 15}, {49, 57}, {51, 14}, {53, 1}, {117, 111}, {115, 102}, {119, 107},
      {116, 104}, {121, 109},
      // F1-F12
      {122, 59}, {120, 60}, {99, 61}, {118, 62}, {96, 63}, {97, 64}, {98, 65}, {100, 66}, {101, 67},
      {109, 68}, {103, 87}, {111, 88},
      // arrows: left right down up
      {123, 105}, {124, 106}, {125, 108}, {126, 103},
      // modifiers: command, right command, shift, caps lock, option, control, right shift,
      // right option, right control
      {55, 125}, {54, 126}, {56, 42}, {57, 58}, {58, 56}, {59, 29}, {60, 54}, {61, 100}, {62, 97},
  };
  for (const auto& p : pairs) t[p[0]] = static_cast<uint8_t>(p[1] + 8);
  return t;
}();

// The modifier keys we press for event flags: Command acts as Control, as the shortcuts an
// operator sends (copy, paste, select all) are Control shortcuts on a Linux desktop.
constexpr uint64_t kFlagShift = 0x20000, kFlagControl = 0x40000, kFlagAlternate = 0x80000,
                   kFlagCommand = 0x100000;
constexpr KeyCode kShiftL = 50, kControlL = 37, kAltL = 64;
constexpr KeyCode kModifierKeys[] = {kShiftL, kControlL, kAltL};

uint8_t modifierMask(uint64_t flags) {
  uint8_t m = 0;
  if (flags & kFlagShift) m |= 1;
  if (flags & (kFlagControl | kFlagCommand)) m |= 2;
  if (flags & kFlagAlternate) m |= 4;
  return m;
}

unsigned xButton(int32_t button) { return button == 1 ? 3 : button == 2 ? 2 : 1; }

// Clamped to the screen before the conversion, so no value (huge, negative, NaN) can wrap.
int toPixel(double v, int size) {
  if (!(v >= 0)) return 0;  // also NaN
  const double top = std::max(size - 1, 0);
  return static_cast<int>(std::lround(std::min(v, top)));
}

KeySym keysymFor(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;  // Latin-1 keysyms are the code points
  return 0x01000000 | c;                                               // Unicode keysyms
}

class XInput {
 public:
  static XInput& get() {
    static XInput instance;
    return instance;
  }

  // Holds the display locked for one gesture, which ends with XSync. False (and the gesture
  // does nothing) when the display cannot be used.
  class SCOPED_CAPABILITY Gesture {
   public:
    explicit Gesture(XInput& x) ACQUIRE(x.mu_) : x_(x), lock_(x.mu_), open_(x.beginGesture()) {}
    ~Gesture() RELEASE() {
      if (open_) x_.endGesture();
    }
    Gesture(const Gesture&) = delete;
    Gesture& operator=(const Gesture&) = delete;
    explicit operator bool() const { return open_; }

   private:
    XInput& x_;
    base::MutexLock lock_;
    const bool open_;
  };

  bool usable() {
    base::MutexLock g(mu_);
    if (!ensureOpen()) return false;
    restoreIdleMappings(false);
    XSync(dpy(), False);  // also finds a server that went away since the last gesture
    if (conn_->broken()) {
      closeDisplay();
      return false;
    }
    return true;
  }

  // One gesture's events, in order, with the display locked throughout. `restoreMappings`: the
  // operator's input has ended, so spare key codes get their empty mappings back too.
  void replay(const input::EventList& events, bool restoreMappings = false) EXCLUDES(mu_) {
    Gesture g(*this);
    if (!g) return;
    for (const input::NativeEvent& e : events) replayOne(e);
    if (restoreMappings) restoreIdleMappings(true);
  }

  // A key through the current keymap: a letter of a chord goes to where the layout has it.
  void key(uint16_t code, bool down, uint64_t flags) EXCLUDES(mu_) {
    Gesture g(*this);
    if (!g) return;
    std::optional<input::KeyLayout> layout;
    if (input::isLayoutChord(code, flags)) layout = currentLayout();
    for (const input::NativeEvent& e : input::keyGesture(code, down, flags, layout ? &*layout : nullptr)) {
      replayOne(e);
    }
  }

  bool pointer(int& x, int& y) REQUIRES(mu_) {
    Window root, child;
    int wx, wy;
    unsigned mask;
    return XQueryPointer(dpy(), DefaultRootWindow(dpy()), &root, &child, &x, &y, &wx, &wy, &mask);
  }

 private:
  struct Spare {
    KeyCode code;
    KeySym sym = NoSymbol;  // what it is bound to now; NoSymbol = restored
    SteadyClock::time_point used{};
    SteadyClock::time_point changed{};  // its last mapping change, restores included
  };

  XInput() = default;
  ~XInput() {
    // At exit; a gesture still running on another thread (or an exit from inside one) keeps
    // the lock, and then the process ends without this cleanup.
    std::unique_lock g(mu_, std::try_to_lock);
    if (!g) return;
    if (conn_ && !conn_->broken()) restoreIdleMappings(true);
    closeDisplay();
  }

  Display* dpy() const REQUIRES(mu_) { return conn_->display(); }

  void replayOne(const input::NativeEvent& e) REQUIRES(mu_) {
    switch (e.type) {
      case input::EventType::kAssociateCursor:  // the X cursor is the pointer
        break;
      case input::EventType::kMove:
      case input::EventType::kDrag:  // X tracks the held button itself
        move(toPixel(e.x, width_), toPixel(e.y, height_));
        break;
      case input::EventType::kButtonDown:
        XTestFakeButtonEvent(dpy(), xButton(e.button), True, CurrentTime);
        break;
      case input::EventType::kButtonUp: {
        // X releases a button where the pointer is, so the pointer goes to the given point
        // first (a no-op when it is there already).
        int px, py;
        const int tx = toPixel(e.x, width_), ty = toPixel(e.y, height_);
        if (!pointer(px, py) || px != tx || py != ty) move(tx, ty);
        XTestFakeButtonEvent(dpy(), xButton(e.button), False, CurrentTime);
        break;
      }
      case input::EventType::kScroll:
        scroll(e.dy, carryY_, 4, 5);  // positive: up
        scroll(e.dx, carryX_, 6, 7);  // positive: left
        break;
      case input::EventType::kKey:
        pressKey(e.keyCode, e.down, e.flags);
        break;
      case input::EventType::kText:
        typeText(e.text);
        break;
      case input::EventType::kPause:
        XSync(dpy(), False);  // what came before reaches the server before the pause starts
        std::this_thread::sleep_for(milliseconds(e.pauseMs));
        break;
    }
  }

  void move(int x, int y) REQUIRES(mu_) { XTestFakeMotionEvent(dpy(), -1, x, y, CurrentTime); }

  void scroll(int64_t delta, int64_t& carry, unsigned positive, unsigned negative) REQUIRES(mu_) {
    carry += delta;
    int64_t steps = carry / kPixelsPerWheelStep;
    carry -= steps * kPixelsPerWheelStep;
    steps = std::clamp(steps, -kMaxWheelSteps, kMaxWheelSteps);  // the excess is dropped, not carried
    const unsigned b = steps > 0 ? positive : negative;
    for (int64_t i = 0; i < std::abs(steps); ++i) {
      XTestFakeButtonEvent(dpy(), b, True, CurrentTime);
      XTestFakeButtonEvent(dpy(), b, False, CurrentTime);
    }
  }

  // Presses the modifier keys `flags` asks for and releases those we hold that it does not.
  void holdModifiers(uint64_t flags) REQUIRES(mu_) {
    const uint8_t want = modifierMask(flags);
    for (int i = 0; i < 3; ++i) {
      const bool w = want & (1 << i), h = heldMods_ & (1 << i);
      if (w != h) XTestFakeKeyEvent(dpy(), kModifierKeys[i], w, CurrentTime);
    }
    heldMods_ = want;
  }

  void pressKey(uint16_t code, bool down, uint64_t flags) REQUIRES(mu_) {
    const KeyCode kc = code < kPositional.size() ? kPositional[code] : 0;
    if (kc == 0) return;  // no such key here: skipped like an event that cannot be created
    if (down) {
      holdModifiers(flags);
      XTestFakeKeyEvent(dpy(), kc, True, CurrentTime);
    } else {
      XTestFakeKeyEvent(dpy(), kc, False, CurrentTime);
      holdModifiers(0);  // the gesture is over
    }
  }

  void typeText(const std::u16string& units) REQUIRES(mu_) {
    for (size_t i = 0; i < units.size(); ++i) {
      char32_t c = units[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;  // a lone surrogate
      }
      typeChar(c);
    }
  }

  // Types one character: bound to a spare key code (the same symbol on every level, so no
  // modifier or lock changes it), pressed and released. Layout-independent.
  void typeChar(char32_t c) REQUIRES(mu_) {
    holdModifiers(0);
    Spare* s = spareFor(keysymFor(c));
    if (!s) return;
    XTestFakeKeyEvent(dpy(), s->code, True, CurrentTime);
    XTestFakeKeyEvent(dpy(), s->code, False, CurrentTime);
    s->used = SteadyClock::now();
  }

  // The letters of the keymap's first group, at the positions of the key table, read from the
  // server now: a layout switched by another client counts at once.
  input::KeyLayout currentLayout() REQUIRES(mu_) {
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy(), &lo, &hi);
    KeySym* map = XGetKeyboardMapping(dpy(), static_cast<KeyCode>(lo), hi - lo + 1, &per);
    if (!map) return {};
    auto layout = input::KeyLayout::read([&](uint16_t code) -> char32_t {
      const int kc = kPositional[code];
      if (kc == 0 || kc < lo || kc > hi || per < 1) return 0;
      const KeySym sym = map[(kc - lo) * per];
      return sym >= XK_a && sym <= XK_z ? static_cast<char32_t>(sym) : 0;
    });
    XFree(map);
    return layout;
  }

  bool beginGesture() REQUIRES(mu_) {
    if (!ensureOpen()) return false;
    restoreIdleMappings(false);
    return true;
  }
  void endGesture() REQUIRES(mu_) {
    XSync(dpy(), False);
    if (conn_->broken()) closeDisplay();
  }

  // Protocol errors of our connection (a refused mapping change) are not fatal, and a server
  // that went away leaves it broken (Xlib turns further calls on it into no-ops) until the
  // next call opens a new one: platform::x11::Connection sees to both.
  bool ensureOpen() REQUIRES(mu_) {
    if (conn_) return true;
    const auto now = SteadyClock::now();
    if (lastFailure_ && now - *lastFailure_ < kReopenAfter) return false;
    auto c = platform::x11::Connection::open();
    int ev, err, major, minor;
    if (!c || !XTestQueryExtension(c->display(), &ev, &err, &major, &minor)) {
      lastFailure_ = now;
      return false;
    }
    lastFailure_.reset();
    conn_ = std::move(c);
    Display* d = dpy();
    XTestGrabControl(d, True);  // our events pass a grab another client holds
    width_ = DisplayWidth(d, DefaultScreen(d));
    height_ = DisplayHeight(d, DefaultScreen(d));
    findSpares();
    return true;
  }

  void closeDisplay() REQUIRES(mu_) {
    if (!conn_) return;
    conn_.reset();
    spares_.clear();
    heldMods_ = 0;
  }

  // Key codes without any symbol; 8 is left out (some clients ignore it).
  void findSpares() REQUIRES(mu_) {
    spares_.clear();
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy(), &lo, &hi);
    KeySym* map = XGetKeyboardMapping(dpy(), static_cast<KeyCode>(lo), hi - lo + 1, &per);
    if (!map) return;
    for (int k = std::max(lo, 9); k <= hi; ++k) {
      bool empty = true;
      for (int j = 0; j < per; ++j) empty = empty && map[(k - lo) * per + j] == NoSymbol;
      if (empty) spares_.push_back({static_cast<KeyCode>(k)});
    }
    XFree(map);
  }

  void bind(Spare& s, KeySym sym) REQUIRES(mu_) {
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy(), s.code, 2, syms, 1);
    s.sym = sym;
    s.changed = SteadyClock::now();
  }

  // A spare bound to `sym`: one already bound to it, a free one, or the one unused longest
  // (waiting out its grace), then given time to reach the clients.
  Spare* spareFor(KeySym sym) REQUIRES(mu_) {
    if (spares_.empty()) return nullptr;
    Spare* pick = nullptr;
    for (auto& s : spares_) {
      if (s.sym == sym) return &s;
      if (!pick || (pick->sym != NoSymbol && (s.sym == NoSymbol || s.used < pick->used))) pick = &s;
    }
    // A code whose mapping changed lately (bound, or just given back its empty mapping) may
    // still be read by a busy client with the mapping before: let every change settle first.
    const auto ready = std::max(pick->used, pick->changed) + kRemapGrace;
    if (pick->changed != SteadyClock::time_point{} && ready > SteadyClock::now()) {
      XSync(dpy(), False);
      std::this_thread::sleep_until(ready);
    }
    bind(*pick, sym);
    XSync(dpy(), False);
    std::this_thread::sleep_for(kBindSettle);
    return pick;
  }

  // Gives spare key codes their empty mapping back once clients had time to read the symbol.
  void restoreIdleMappings(bool all) REQUIRES(mu_) {
    const auto now = SteadyClock::now();
    for (auto& s : spares_) {
      if (s.sym != NoSymbol && (all || now - s.used >= kRestoreIdle)) bind(s, NoSymbol);
    }
  }

  base::Mutex mu_;
  std::unique_ptr<platform::x11::Connection> conn_ GUARDED_BY(mu_);
  std::optional<SteadyClock::time_point> lastFailure_ GUARDED_BY(mu_);
  int width_ GUARDED_BY(mu_) = 0, height_ GUARDED_BY(mu_) = 0;
  std::vector<Spare> spares_ GUARDED_BY(mu_);
  uint8_t heldMods_ GUARDED_BY(mu_) = 0;  // modifier keys we hold: bit 0 shift, 1 control, 2 alt
  int64_t carryX_ GUARDED_BY(mu_) = 0, carryY_ GUARDED_BY(mu_) = 0;  // scroll pixels short of a step
};

}  // namespace

extern "C" {

bool mm_ax_is_trusted(void) { return XInput::get().usable(); }

void mm_mouse_location(double* x, double* y) {
  *x = *y = 0;
  auto& xi = XInput::get();
  XInput::Gesture g(xi);
  int px = 0, py = 0;
  if (g && xi.pointer(px, py)) {
    *x = px;
    *y = py;
  }
}

void mm_mouse_move(double x, double y) { XInput::get().replay(input::moveGesture(x, y)); }
void mm_mouse_down(int32_t button, double x, double y) { XInput::get().replay(input::downGesture(button, x, y)); }
void mm_mouse_up(int32_t button, double x, double y) { XInput::get().replay(input::upGesture(button, x, y)); }
void mm_mouse_drag(int32_t button, double x, double y) { XInput::get().replay(input::dragGesture(button, x, y)); }
void mm_mouse_click(int32_t button, double x, double y) { XInput::get().replay(input::clickGesture(button, x, y)); }
void mm_mouse_dblclick(int32_t button, double x, double y) {
  XInput::get().replay(input::dblclickGesture(button, x, y));
}
void mm_mouse_scroll(int32_t dx, int32_t dy) { XInput::get().replay(input::scrollGesture(dx, dy)); }

void mm_key_event(uint16_t code, bool down, uint64_t flags) { XInput::get().key(code, down, flags); }

void mm_key_unicode(const uint16_t* units, int32_t count) {
  XInput::get().replay(input::textGesture(units, count));
}

void mm_release_modifiers(void) { XInput::get().replay(input::releaseModifiersGesture(), true); }

}  // extern "C"
