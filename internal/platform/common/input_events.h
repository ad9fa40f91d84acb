// Gestures of the native input seam (platform/api/input.h) as lists of native events: what to
// post, in which order, with which pauses. The macOS layer posts each event as one CoreGraphics
// event and X11 replays the same lists through XTest, so the decisions are made (and tested)
// here once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::input {

enum class EventType : uint8_t {
  kAssociateCursor,  // the visible cursor follows the synthesised pointer (macOS only)
  kMove,             // pointer to (x, y)
  kButtonDown,       // `button` at (x, y)
  kButtonUp,
  kDrag,     // pointer to (x, y) with `button` held
  kScroll,   // pixel deltas dx, dy: positive dy scrolls up, positive dx left
  kKey,      // key `keyCode`, down or up, with `flags`
  kText,     // the UTF-16 units of `text`, independent of the layout
  kPause,    // `pauseMs` milliseconds with the gesture's lock held
};

struct NativeEvent {
  EventType type = EventType::kMove;
  int32_t button = 0;  // 0 left, 1 right, 2 centre
  double x = 0, y = 0;
  int64_t clickState = 0;  // 0: left unset
  int32_t dx = 0, dy = 0;
  uint16_t keyCode = 0;  // macOS virtual key code
  bool down = false;
  uint64_t flags = 0;     // macOS event-flag mask
  bool setFlags = false;  // set `flags` even when it is 0 (a cleared mask, not the default one)
  std::u16string text = {};
  int pauseMs = 0;
  bool operator==(const NativeEvent&) const = default;
};

using EventList = std::vector<NativeEvent>;

// Buttons other than 1 (right) and 2 (centre) are the left one.
int32_t normalButton(int32_t button);

EventList moveGesture(double x, double y);
EventList downGesture(int32_t button, double x, double y);
// At the point, with no move first.
EventList upGesture(int32_t button, double x, double y);
EventList dragGesture(int32_t button, double x, double y);
// Move, press, 10 ms, release.
EventList clickGesture(int32_t button, double x, double y);
// Two clicks 30 ms apart, pressed 10 ms each; the second with click state 2.
EventList dblclickGesture(int32_t button, double x, double y);
EventList scrollGesture(int32_t dx, int32_t dy);
// `code` as given, except a letter key of a Command, Control or Option chord, which `layout`
// resolves to where the current keyboard layout has that letter.
class KeyLayout;
EventList keyGesture(uint16_t code, bool down, uint64_t flags, const KeyLayout* layout = nullptr);
// Line feeds, carriage returns and tabs as Return and Tab key presses; every other run of
// characters as one text event. Null or empty: nothing.
EventList textGesture(const uint16_t* units, int32_t count);
// Key-up with a cleared mask for every modifier key, right ones included.
EventList releaseModifiersGesture();

// ---- keyboard layouts
inline constexpr uint64_t kFlagShift = 0x20000, kFlagControl = 0x40000, kFlagAlternate = 0x80000,
                          kFlagCommand = 0x100000;

// The letter a US layout has at virtual key `code`, 0 when it is not a letter key.
char usLetterAt(uint16_t code);

// Where the current layout has each lower-case ASCII letter (no modifier held), as the native
// layer read it: the key code of the first key typing it.
class KeyLayout {
 public:
  // typed(code) is the character key `code` types with no modifier (0: none or unknown), for
  // every code below kKeys.
  static constexpr uint16_t kKeys = 128;
  template <class Typed>
  static KeyLayout read(Typed&& typed) {
    KeyLayout l;
    for (uint16_t code = 0; code < kKeys; ++code) l.add(code, typed(code));
    return l;
  }
  void add(uint16_t code, char32_t typed);
  // The key typing `letter`, none when the layout has no such key.
  std::optional<uint16_t> keyFor(char letter) const;
  bool empty() const;

 private:
  std::array<int16_t, 26> keys_ = [] {
    std::array<int16_t, 26> k{};
    k.fill(-1);
    return k;
  }();
};

// The key a chord presses for the US-table `code`: through `layout` for a letter key with
// Command, Control or Option; `code` itself otherwise, and when the layout has no such letter
// (a Cyrillic layout, say: its shortcuts follow the US positions).
uint16_t chordKey(uint16_t code, uint64_t flags, const KeyLayout* layout);
// Whether chordKey would ask a layout: a letter key with Command, Control or Option.
bool isLayoutChord(uint16_t code, uint64_t flags);

}  // namespace platform::input
