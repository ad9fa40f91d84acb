#include "internal/platform/common/input_events.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace platform::input {
namespace {

// One letter per event, so a whole list reads as a line: A associate, M move, D down, U up,
// G drag, S scroll, K key, T text, P pause; then the details that matter for that event.
std::string describe(const EventList& l) {
  std::string out;
  for (const auto& e : l) {
    if (!out.empty()) out += ' ';
    switch (e.type) {
      case EventType::kAssociateCursor:
        out += "A";
        break;
      case EventType::kMove:
        out += "M" + std::to_string(int(e.x)) + "," + std::to_string(int(e.y));
        break;
      case EventType::kButtonDown:
      case EventType::kButtonUp:
      case EventType::kDrag:
        out += e.type == EventType::kButtonDown ? "D" : e.type == EventType::kButtonUp ? "U" : "G";
        out += std::to_string(e.button) + "@" + std::to_string(int(e.x)) + "," + std::to_string(int(e.y));
        if (e.clickState) out += "#" + std::to_string(e.clickState);
        break;
      case EventType::kScroll:
        out += "S" + std::to_string(e.dx) + "," + std::to_string(e.dy);
        break;
      case EventType::kKey:
        out += "K" + std::to_string(e.keyCode) + (e.down ? "v" : "^");
        if (e.flags || e.setFlags) out += "f" + std::to_string(e.flags);
        break;
      case EventType::kText:
        out += "T" + std::to_string(e.text.size());
        break;
      case EventType::kPause:
        out += "P" + std::to_string(e.pauseMs);
        break;
    }
  }
  return out;
}

TEST(InputEvents, GesturesAsEventLists) {
  const struct {
    const char* name;
    EventList got;
    const char* want;
  } cases[] = {
      {"move", moveGesture(3, 4), "A M3,4"},
      {"down: moved there first", downGesture(1, 3, 4), "A M3,4 D1@3,4#1"},
      {"up: at the point, no move", upGesture(2, 3, 4), "U2@3,4#1"},
      {"drag: no click state", dragGesture(0, 3, 4), "A G0@3,4"},
      {"click", clickGesture(0, 5, 6), "A M5,6 D0@5,6#1 P10 U0@5,6#1"},
      {"any other button is the left one", clickGesture(7, 5, 6), "A M5,6 D0@5,6#1 P10 U0@5,6#1"},
      {"double click: the second pair counts 2", dblclickGesture(1, 5, 6),
       "A M5,6 D1@5,6#1 P10 U1@5,6#1 P30 D1@5,6#2 P10 U1@5,6#2"},
      {"scroll", scrollGesture(5, 0), "S5,0"},
      {"key with flags", keyGesture(36, true, kFlagCommand), "K36vf1048576"},
      {"key with the default flags", keyGesture(36, false, 0), "K36^"},
      {"release: every modifier, a cleared mask each", releaseModifiersGesture(),
       "K56^f0 K60^f0 K59^f0 K62^f0 K58^f0 K61^f0 K55^f0 K54^f0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(c.got), c.want);
  }
}

TEST(InputEvents, TypedTextSendsLineBreaksAndTabsAsKeys) {
  const struct {
    std::u16string text;
    const char* want;
  } cases[] = {
      {u"ab", "T2"},
      {u"a\nb\tc\r", "T1 K36v K36^ T1 K48v K48^ T1 K36v K36^"},
      {u"\n\n", "K36v K36^ K36v K36^"},
      {u"😀ж", "T3"},  // a surrogate pair stays in its run
      {u"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(describe(textGesture(reinterpret_cast<const uint16_t*>(c.text.data()), int32_t(c.text.size()))),
              c.want);
  }
  const EventList l = textGesture(reinterpret_cast<const uint16_t*>(u"x\ty"), 3);
  EXPECT_EQ(l[0].text, u"x");
  EXPECT_EQ(l[3].text, u"y");
  EXPECT_TRUE(textGesture(nullptr, 3).empty());
  const uint16_t one = 'q';
  EXPECT_TRUE(textGesture(&one, 0).empty());
}

// Layouts as the native side reads them: key code → what it types, the rest as on a US keyboard.
KeyLayout layoutWith(const std::map<uint16_t, char32_t>& changes) {
  return KeyLayout::read([&](uint16_t code) -> char32_t {
    if (auto it = changes.find(code); it != changes.end()) return it->second;
    return static_cast<unsigned char>(usLetterAt(code));
  });
}

TEST(InputEvents, ChordLettersFollowTheLayout) {
  // AZERTY: a and q, z and w swapped, m where US has the semicolon (41).
  const KeyLayout french = layoutWith({{0, 'q'}, {12, 'a'}, {6, 'w'}, {13, 'z'}, {46, U','}, {41, 'm'}});
  // QWERTZ: y and z swapped; upper-case answers count as the letter.
  const KeyLayout german = layoutWith({{6, 'Y'}, {16, 'Z'}});
  // A Cyrillic layout types no Latin letter at all.
  const KeyLayout russian = KeyLayout::read([](uint16_t code) -> char32_t { return usLetterAt(code) ? U'ф' : 0; });
  EXPECT_TRUE(russian.empty());

  const struct {
    const char* name;
    const KeyLayout* layout;
    uint16_t code;
    uint64_t flags;
    uint16_t want;
  } cases[] = {
      {"French select all is not Command+Q", &french, 0, kFlagCommand, 12},
      {"French paste stays", &french, 9, kFlagCommand, 9},
      {"French undo", &french, 6, kFlagCommand, 13},
      {"French m", &french, 46, kFlagControl, 41},
      {"German undo is not Command+Y", &german, 6, kFlagCommand, 16},
      {"German y", &german, 16, kFlagAlternate | kFlagShift, 6},
      {"Cyrillic: the US positions", &russian, 0, kFlagCommand, 0},
      {"no chord: the position", &french, 0, 0, 0},
      {"Shift alone is no chord", &french, 0, kFlagShift, 0},
      {"not a letter", &french, 36, kFlagCommand, 36},
      {"no layout read", nullptr, 0, kFlagCommand, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chordKey(c.code, c.flags, c.layout), c.want);
    EXPECT_EQ(keyGesture(c.code, true, c.flags, c.layout).at(0).keyCode, c.want);
  }
}

}  // namespace
}  // namespace platform::input
