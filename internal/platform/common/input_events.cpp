#include "internal/platform/common/input_events.h"

namespace platform::input {

namespace {

constexpr int kPressMs = 10, kDoubleClickGapMs = 30;
constexpr uint16_t kReturnKey = 36, kTabKey = 48;
// Shift, right Shift, Control, right Control, Option, right Option, Command, right Command.
constexpr uint16_t kModifierKeys[] = {56, 60, 59, 62, 58, 61, 55, 54};
constexpr uint64_t kChordFlags = kFlagCommand | kFlagControl | kFlagAlternate;

// US positions of the letters a to z.
constexpr uint16_t kUsLetterKeys[26] = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                        45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};

NativeEvent associate() { return {.type = EventType::kAssociateCursor}; }
NativeEvent move(double x, double y) { return {.type = EventType::kMove, .x = x, .y = y}; }
NativeEvent button(EventType type, int32_t b, double x, double y, int64_t clickState) {
  return {.type = type, .button = normalButton(b), .x = x, .y = y, .clickState = clickState};
}
NativeEvent pause(int ms) { return {.type = EventType::kPause, .pauseMs = ms}; }
NativeEvent key(uint16_t code, bool down, uint64_t flags) {
  return {.type = EventType::kKey, .keyCode = code, .down = down, .flags = flags};
}

void appendClick(EventList& l, int32_t b, double x, double y, int64_t clickState) {
  l.push_back(button(EventType::kButtonDown, b, x, y, clickState));
  l.push_back(pause(kPressMs));
  l.push_back(button(EventType::kButtonUp, b, x, y, clickState));
}

}  // namespace

int32_t normalButton(int32_t b) { return b == 1 || b == 2 ? b : 0; }

EventList moveGesture(double x, double y) { return {associate(), move(x, y)}; }

EventList downGesture(int32_t b, double x, double y) {
  return {associate(), move(x, y), button(EventType::kButtonDown, b, x, y, 1)};
}

EventList upGesture(int32_t b, double x, double y) { return {button(EventType::kButtonUp, b, x, y, 1)}; }

EventList dragGesture(int32_t b, double x, double y) { return {associate(), button(EventType::kDrag, b, x, y, 0)}; }

EventList clickGesture(int32_t b, double x, double y) {
  EventList l{associate(), move(x, y)};
  appendClick(l, b, x, y, 1);
  return l;
}

EventList dblclickGesture(int32_t b, double x, double y) {
  EventList l{associate(), move(x, y)};
  appendClick(l, b, x, y, 1);
  l.push_back(pause(kDoubleClickGapMs));
  appendClick(l, b, x, y, 2);
  return l;
}

EventList scrollGesture(int32_t dx, int32_t dy) { return {{.type = EventType::kScroll, .dx = dx, .dy = dy}}; }

EventList keyGesture(uint16_t code, bool down, uint64_t flags, const KeyLayout* layout) {
  return {key(chordKey(code, flags, layout), down, flags)};
}

EventList textGesture(const uint16_t* units, int32_t count) {
  EventList l;
  if (!units || count < 1) return l;
  std::u16string run;
  auto flush = [&] {
    if (run.empty()) return;
    l.push_back({.type = EventType::kText, .text = std::move(run)});
    run.clear();
  };
  for (int32_t i = 0; i < count; ++i) {
    const char16_t u = units[i];
    if (u == u'\n' || u == u'\r' || u == u'\t') {
      flush();
      const uint16_t code = u == u'\t' ? kTabKey : kReturnKey;
      l.push_back(key(code, true, 0));
      l.push_back(key(code, false, 0));
    } else {
      run.push_back(u);
    }
  }
  flush();
  return l;
}

EventList releaseModifiersGesture() {
  EventList l;
  for (uint16_t code : kModifierKeys) {
    NativeEvent e = key(code, false, 0);
    e.setFlags = true;
    l.push_back(e);
  }
  return l;
}

char usLetterAt(uint16_t code) {
  for (int i = 0; i < 26; ++i) {
    if (kUsLetterKeys[i] == code) return static_cast<char>('a' + i);
  }
  return 0;
}

void KeyLayout::add(uint16_t code, char32_t typed) {
  if (typed >= 'A' && typed <= 'Z') typed += 'a' - 'A';
  if (typed < 'a' || typed > 'z') return;
  int16_t& k = keys_[typed - 'a'];
  if (k < 0) k = static_cast<int16_t>(code);
}

std::optional<uint16_t> KeyLayout::keyFor(char letter) const {
  if (letter < 'a' || letter > 'z' || keys_[letter - 'a'] < 0) return std::nullopt;
  return static_cast<uint16_t>(keys_[letter - 'a']);
}

bool KeyLayout::empty() const {
  for (int16_t k : keys_) {
    if (k >= 0) return false;
  }
  return true;
}

bool isLayoutChord(uint16_t code, uint64_t flags) { return (flags & kChordFlags) && usLetterAt(code); }

uint16_t chordKey(uint16_t code, uint64_t flags, const KeyLayout* layout) {
  if (!layout || !isLayoutChord(code, flags)) return code;
  return layout->keyFor(usLetterAt(code)).value_or(code);
}

}  // namespace platform::input
