#include "internal/input/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/input/held_input.h"
#include "internal/input/input_queue.h"
#include "internal/input/input_session.h"

namespace agent {
namespace {

// A native layer that writes down every call as one line.
struct Recorder {
  std::vector<std::string> calls;
  bool trusted = true;
  std::pair<double, double> display{1440, 900};
  std::pair<double, double> pointer{33, 44};
  base::Status clipboardResult;
  std::string clipboard;

  InputOps ops() {
    InputOps o;
    o.axTrusted = [this] { return trusted; };
    o.displaySize = [this] { return display; };
    o.pointerLocation = [this] { return pointer; };
    o.move = [this](double x, double y) { add(fmt::format("move {} {}", x, y)); };
    auto button = [this](const char* what) {
      return [this, what](int32_t b, double x, double y) { add(fmt::format("{} {} {} {}", what, b, x, y)); };
    };
    o.down = button("down");
    o.up = button("up");
    o.drag = button("drag");
    o.click = button("click");
    o.dblclick = button("dblclick");
    o.scroll = [this](int32_t dx, int32_t dy) { add(fmt::format("scroll {} {}", dx, dy)); };
    o.keyEvent = [this](uint16_t code, bool down, uint64_t flags) {
      add(fmt::format("key {} {} {:#x}", code, down ? "down" : "up", flags));
    };
    o.keyUnicode = [this](const uint16_t* u, int32_t n) {
      std::string s = "unicode";
      for (int32_t i = 0; i < n; ++i) s += fmt::format(" {:04X}", u[i]);
      add(s);
    };
    o.releaseModifiers = [this] { add("release modifiers"); };
    o.setClipboardText = [this](const std::string& t) -> base::Status {
      clipboard = t;
      add(fmt::format("clipboard {} bytes", t.size()));
      return clipboardResult;
    };
    o.sleep = [this](base::Duration d) {
      add(fmt::format("sleep {}", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    };
    return o;
  }
  void add(std::string s) { calls.push_back(std::move(s)); }
};

proto::Msg input(std::string action) {
  proto::Msg m;
  m.type = "input";
  m.action = std::move(action);
  return m;
}

proto::Msg keyMsg(std::string key, std::vector<std::string> mods = {}, std::optional<bool> down = {}) {
  proto::Msg m = input("key");
  m.key = std::move(key);
  m.modifiers = std::move(mods);
  m.down = down;
  return m;
}

using Calls = std::vector<std::string>;

TEST(InputTables, Buttons) {
  struct Case {
    const char* name;
    int32_t want;
  } cases[] = {{"right", 1}, {" RIGHT ", 1}, {"middle", 2}, {"Middle", 2}, {"left", 0},
               {"", 0},      {"centre", 0},  {"3", 0},      {"rightt", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(darwinButton(c.name), c.want);
  }
}

TEST(InputTables, ModifierFlags) {
  struct Case {
    std::vector<std::string> names;
    uint64_t want;
  } cases[] = {
      {{}, 0},
      {{"shift"}, 0x20000},
      {{"Ctrl"}, 0x40000},
      {{" control "}, 0x40000},
      {{"alt"}, 0x80000},
      {{"OPTION"}, 0x80000},
      {{"cmd"}, 0x100000},
      {{"command"}, 0x100000},
      {{"Meta"}, 0x100000},
      {{"Ctrl", "shift"}, 0x60000},
      {{"shift", "shift", "hyper", ""}, 0x20000},
      {{"cmd", "ctrl", "alt", "shift"}, 0x1E0000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.names, ",")));
    EXPECT_EQ(darwinModifierFlags(c.names), c.want);
  }
}

TEST(InputTables, IgnoredStandaloneModifiers) {
  for (const char* k : {"shift", "Shift", " CONTROL ", "alt", "Meta", "os", "CapsLock", "dead", "Unidentified"}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(isIgnoredStandaloneModifier(k));
  }
  for (const char* k : {"ctrl", "cmd", "command", "option", "", "a", "shift+a"}) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(isIgnoredStandaloneModifier(k));
  }
}

TEST(InputTables, KeyTable) {
  auto table = keyTable();
  ASSERT_EQ(table.size(), 79u);
  std::set<std::string_view> names;
  for (const auto& k : table) {
    SCOPED_TRACE(std::string(k.name));
    EXPECT_TRUE(names.insert(k.name).second) << "duplicate";
    EXPECT_EQ(base::trimSpace(k.name), k.name);
    for (char c : k.name) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    EXPECT_EQ(keyCodeOf(k.name), k.code);
  }
  struct Case {
    const char* name;
    uint16_t code;
  } spots[] = {{"a", 0},       {"h", 4},       {"g", 5},      {"b", 11},         {"6", 22},  {"5", 23},
               {"=", 24},      {"\\", 42},     {"`", 50},     {"enter", 36},     {"return", 36},
               {"space", 49},  {"esc", 53},    {"delete", 117}, {"pagedown", 121}, {"f1", 122},
               {"f3", 99},     {"f12", 111},   {"left", 123}, {"arrowup", 126}};
  for (const auto& s : spots) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(keyCodeOf(s.name), s.code);
  }
  EXPECT_FALSE(keyCodeOf("Enter"));  // lookups take lower-case names
  EXPECT_FALSE(keyCodeOf("+"));
  EXPECT_FALSE(keyCodeOf("ctrl"));
  EXPECT_EQ(keyCodeOf(keyNameOf(123)), 123);
}

TEST(InputTables, ParseKeyCombo) {
  using Mods = std::vector<std::string>;
  struct Case {
    const char* key;
    Mods mods;
    const char* wantKey;
    Mods wantMods;
  } cases[] = {
      {"a", {}, "a", {}},
      {"  a ", {"shift"}, "a", {"shift"}},
      {"", {"cmd"}, "", {"cmd"}},
      {"+", {}, "+", {}},
      {"cmd+c", {}, "c", {"cmd"}},
      {"Ctrl + Shift + K", {"alt"}, "K", {"alt", "Ctrl", "Shift"}},
      {"ctrl++", {}, "+", {"ctrl"}},
      {"ctrl+shift++", {"x"}, "+", {"x", "ctrl", "shift"}},
      {"++", {}, "+", {}},
      {"+++", {}, "+", {}},
      {"ctrl+", {"alt"}, "ctrl+", {"alt"}},  // nothing after the plus: the key as given
      {"+a", {}, "a", {}},
      {"ctrl++a", {}, "a", {"ctrl"}},
      {"a+b+c", {}, "c", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Mods before = c.mods;
    auto [key, mods] = parseKeyCombo(c.key, c.mods);
    EXPECT_EQ(key, c.wantKey);
    EXPECT_EQ(mods, c.wantMods);
    EXPECT_EQ(c.mods, before);  // the caller's list is not changed
  }
}

TEST(InputTables, ResolvePoint) {
  const double nan = std::nan("");
  struct Case {
    double x, y, w, h, wantX, wantY;
  } cases[] = {
      {0.5, 0.25, 1440, 900, 720, 225},
      {1, 1, 1440, 900, 1440, 900},  // inclusive: never the absolute point (1, 1)
      {0, 0, 1440, 900, 0, 0},
      {0.5, 300, 1440, 900, 0.5, 300},  // one is not a fraction: both absolute
      {-0.1, 0.5, 1440, 900, -0.1, 0.5},
      {1.0001, 0.5, 1440, 900, 1.0001, 0.5},
      {0.5, 0.5, 0, 0, 0.5, 0.5},  // unknown display: absolute
      {0.5, 0.5, 1440, 0, 0.5, 0.5},
      {800, 600, 1440, 900, 800, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} on {}x{}", c.x, c.y, c.w, c.h));
    auto [x, y] = resolveDarwinPoint(c.x, c.y, c.w, c.h);
    EXPECT_EQ(x, c.wantX);
    EXPECT_EQ(y, c.wantY);
  }
  auto [x, y] = resolveDarwinPoint(nan, 0.5, 1440, 900);
  EXPECT_TRUE(std::isnan(x));
  EXPECT_EQ(y, 0.5);
}

TEST(Input, EveryActionAndAlias) {
  struct Case {
    std::string action;
    std::string button;
    Calls want;
  } cases[] = {
      {"click", "", {"click 0 720 225"}},
      {"mouse_click", "right", {"click 1 720 225"}},
      {"dblclick", "middle", {"dblclick 2 720 225"}},
      {"mouse_dblclick", "", {"dblclick 0 720 225"}},
      {"mouse_double_click", "left", {"dblclick 0 720 225"}},
      {"rightclick", "middle", {"click 1 720 225"}},  // the button is not read
      {"right_click", "", {"click 1 720 225"}},
      {"mouse_right", "", {"click 1 720 225"}},
      {"move", "right", {"move 720 225"}},
      {"mouse_move", "", {"move 720 225"}},
      {"drag", "right", {"drag 1 720 225"}},
      {"mouse_drag", "", {"drag 0 720 225"}},
      {"mouse_down", "right", {"down 1 720 225"}},
      {"mouse_up", "", {"up 0 720 225"}},
      {"scroll", "", {"scroll 5 -120"}},
      {"mouse_scroll", "", {"scroll 5 -120"}},
      {"wheel", "", {"scroll 5 -120"}},
      {"type", "", {"unicode 0068", "unicode 0069"}},
      {"key_text", "", {"unicode 0068", "unicode 0069"}},
      {"key", "", {"key 36 down 0x0", "key 36 up 0x0"}},
      {"key_event", "", {"key 36 down 0x0", "key 36 up 0x0"}},
      {"paste", "",
       {"clipboard 2 bytes", "sleep 30", "key 0 down 0x100000", "key 0 up 0x100000", "sleep 30",
        "key 9 down 0x100000", "key 9 up 0x100000", "sleep 20"}},
      {"fill", "",
       {"clipboard 2 bytes", "sleep 30", "key 0 down 0x100000", "key 0 up 0x100000", "sleep 30",
        "key 9 down 0x100000", "key 9 up 0x100000", "sleep 20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Recorder r;
    proto::Msg m = input(c.action);
    m.x = 0.5;
    m.y = 0.25;
    m.button = c.button;
    m.deltaX = 5;
    m.deltaY = -120;
    m.text = "hi";
    m.key = "Enter";
    EXPECT_TRUE(handleInput(r.ops(), m));
    EXPECT_EQ(r.calls, c.want);
  }
}

TEST(Input, AccessibilityGateAndUnknownActions) {
  Recorder r;
  r.trusted = false;
  for (const char* action : {"click", "Click", "key"}) {
    SCOPED_TRACE(action);
    auto st = handleInput(r.ops(), input(action));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), kNoAccessibility);
  }
  EXPECT_TRUE(r.calls.empty());

  r.trusted = true;
  for (const char* action : {"Click", "", "click ", "mouse_wheel"}) {
    SCOPED_TRACE(action);
    auto st = handleInput(r.ops(), input(action));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "неизвестное действие ввода " + base::quote(action) +
                  "; допустимые действия: click, dblclick, rightclick, move, drag, scroll, type, key (а также "
                  "mouse_click, mouse_double_click, mouse_move, mouse_drag, mouse_down, mouse_up, mouse_scroll, "
                  "key_text, key_event)");
  }
  EXPECT_TRUE(r.calls.empty());
  auto st = handleInput(r.ops(), input("a\"\n"));
  EXPECT_NE(st.error().text().find("\"a\\\"\\n\""), std::string::npos);
}

TEST(Input, KeyPresses) {
  struct Case {
    const char* name;
    proto::Msg m;
    Calls want;
    const char* error;  // nullptr: success
  } cases[] = {
      {"standalone shift", keyMsg("Shift"), {}, nullptr},
      {"standalone shift down", keyMsg("SHIFT", {}, true), {}, nullptr},
      {"ctrl alone is a key name", keyMsg("ctrl"), {}, "неизвестная клавиша \"ctrl\""},
      {"cmd+c", keyMsg("cmd+c"), {"key 8 down 0x100000", "key 8 up 0x100000"}, nullptr},
      {"modifier list", keyMsg("c", {"Ctrl", "shift"}), {"key 8 down 0x60000", "key 8 up 0x60000"}, nullptr},
      {"Enter", keyMsg("Enter"), {"key 36 down 0x0", "key 36 up 0x0"}, nullptr},
      {"ctrl+", keyMsg("ctrl+"), {}, "неизвестная клавиша \"ctrl+\""},
      {"plus types", keyMsg("+"), {"unicode 002B"}, nullptr},
      {"ctrl++", keyMsg("ctrl++"), {}, "неизвестная клавиша \"ctrl++\""},
      {"é types", keyMsg("é"), {"unicode 00E9"}, nullptr},
      {"é with shift", keyMsg("é", {"shift"}), {}, "неизвестная клавиша \"é\""},
      {"empty", keyMsg(""), {}, "неизвестная клавиша \"\""},
      {"two characters", keyMsg("ab"), {}, "неизвестная клавиша \"ab\""},
      {"down false", keyMsg("a", {}, false), {"key 0 up 0x0"}, nullptr},
      {"down true", keyMsg("a", {"cmd"}, true), {"key 0 down 0x100000"}, nullptr},
      {"a browser's space", keyMsg(" "), {"key 49 down 0x0", "key 49 up 0x0"}, nullptr},
      {"space with ctrl", keyMsg(" ", {"ctrl"}), {"key 49 down 0x40000", "key 49 up 0x40000"}, nullptr},
      {"space held", keyMsg(" ", {}, true), {"key 49 down 0x0"}, nullptr},
      // one press of a typed character types it once: on the press, never on the release
      {"character press", keyMsg("ж", {}, true), {"unicode 0436"}, nullptr},
      {"character release", keyMsg("ж", {}, false), {}, nullptr},
      {"emoji", keyMsg("😀"), {"unicode D83D DE00"}, nullptr},
      {"unknown modifier ignored", keyMsg("ю", {"hyper"}), {"unicode 044E"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto st = handleInput(r.ops(), c.m);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      EXPECT_TRUE(st) << st.error().text();
    }
    EXPECT_EQ(r.calls, c.want);
  }
}

TEST(Input, Typing) {
  struct Case {
    const char* name;
    std::string text, key;
    Calls want;
  } cases[] = {
      {"key when text is empty", "", "ab", {"unicode 0061", "unicode 0062"}},
      {"text wins", "x", "ab", {"unicode 0078"}},
      {"nothing", "", "", {}},
      {"Cyrillic", "Пр", "", {"unicode 041F", "unicode 0440"}},
      {"surrogate pair", "a😀", "", {"unicode 0061", "unicode D83D DE00"}},
      {"invalid bytes", "a\xff\xc3", "", {"unicode 0061", "unicode FFFD", "unicode FFFD"}},
      {"encoded surrogate", "\xed\xa0\x80", "", {"unicode FFFD", "unicode FFFD", "unicode FFFD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    proto::Msg m = input("type");
    m.text = c.text;
    m.key = c.key;
    EXPECT_TRUE(handleInput(r.ops(), m));
    EXPECT_EQ(r.calls, c.want);
  }
}

// "Ж" is two bytes: 131072 of them fill the cap exactly; one ASCII byte in front pushes the
// last one across it.
TEST(Input, TypingAndPasteAreCutOnACharacterBoundary) {
  std::string text = "a";
  for (int i = 0; i < 150000; ++i) text += "Ж";  // 300001 bytes
  Recorder r;
  proto::Msg m = input("type");
  m.text = text;
  ASSERT_TRUE(handleInput(r.ops(), m));
  EXPECT_EQ(r.calls.size(), 1u + 131071u);
  EXPECT_EQ(r.calls.back(), "unicode 0416");

  Recorder p;
  m.action = "paste";
  ASSERT_TRUE(handleInput(p.ops(), m));
  EXPECT_EQ(p.clipboard.size(), 262143u);
  EXPECT_TRUE(base::validUTF8(p.clipboard));
  EXPECT_EQ(p.clipboard, text.substr(0, 262143));
}

TEST(Input, TypingAndPasteStopWhenAsked) {
  Recorder r;
  proto::Msg m = input("type");
  m.text = "abcdef";
  int asked = 0;
  auto st = handleInput(r.ops(), m, [&] { return ++asked > 3; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ввод прерван: управление закончилось");
  EXPECT_EQ(r.calls, (Calls{"unicode 0061", "unicode 0062", "unicode 0063"}));

  Recorder p;
  m.action = "paste";
  asked = 0;
  st = handleInput(p.ops(), m, [&] { return ++asked > 1; });  // stops before Command+V
  ASSERT_FALSE(st);
  EXPECT_EQ(p.calls, (Calls{"clipboard 6 bytes", "sleep 30", "key 0 down 0x100000", "key 0 up 0x100000",
                            "sleep 30"}));
}

TEST(Input, PasteFailsWhenTheClipboardDoes) {
  Recorder r;
  r.clipboardResult = base::fail("xclip: код завершения 1 (Error: Can't open display)");
  proto::Msg m = input("paste");
  m.text = "секрет";
  auto st = handleInput(r.ops(), m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "не удалось записать в буфер обмена: xclip: код завершения 1 (Error: Can't open display)");
  EXPECT_EQ(r.calls, Calls{"clipboard 12 bytes"});  // nothing injected
}

TEST(Input, NumbersOutOfRange) {
  struct Case {
    int64_t dx, dy;
    const char* want;
  } cases[] = {
      {0, -120, "scroll 0 -120"},
      {int64_t{1} << 40, -(int64_t{1} << 40), "scroll 2147483647 -2147483648"},
      {INT64_MIN, INT64_MAX, "scroll -2147483648 2147483647"},
      {2147483647, -2147483648, "scroll 2147483647 -2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Recorder r;
    proto::Msg m = input("scroll");
    m.deltaX = c.dx;
    m.deltaY = c.dy;
    ASSERT_TRUE(handleInput(r.ops(), m));
    EXPECT_EQ(r.calls, Calls{c.want});
  }

  // Coordinates that are not numbers go to the pointer, never into the native layer.
  Recorder r;
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    proto::Msg m = input("click");
    m.x = bad;
    m.y = 0.5;
    ASSERT_TRUE(handleInput(r.ops(), m));
  }
  EXPECT_EQ(r.calls, (Calls{"click 0 33 44", "click 0 33 44", "click 0 33 44"}));
}

TEST(Input, ReleasesAndHeldKeys) {
  Recorder r;
  releaseAllModifiers(r.ops());
  r.trusted = false;
  releaseAllModifiers(r.ops());
  EXPECT_EQ(r.calls, Calls{"release modifiers"});

  struct Case {
    const char* name;
    proto::Msg m;
    std::optional<uint16_t> want;
  } cases[] = {
      {"held key", keyMsg("cmd+a", {}, true), 0},
      {"released key", keyMsg("Left", {}, false), 123},
      {"space", keyMsg(" ", {}, true), 49},
      {"press and release", keyMsg("a"), std::nullopt},
      {"typed character", keyMsg("ж", {}, true), std::nullopt},
      {"standalone modifier", keyMsg("Shift", {}, true), std::nullopt},
      {"not a key action", [] {
         proto::Msg m = input("type");
         m.key = "a";
         m.down = true;
         return m;
       }(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(heldKeyOf(c.m), c.want);
  }
}

TEST(Input, HandlerSeamTakesEitherForm) {
  int plain = 0;
  InputHandler a = [&](const proto::Msg&) -> base::Status {
    ++plain;
    return {};
  };
  EXPECT_TRUE(a(input("x"), [] { return true; }));
  EXPECT_EQ(plain, 1);
  InputHandler b = [](const proto::Msg&, const InputStop& stop) -> base::Status {
    if (stop && stop()) return base::fail("stopped");
    return {};
  };
  EXPECT_FALSE(b(input("x"), [] { return true; }));
  EXPECT_TRUE(b(input("x")));
}


// ---- held input

TEST(HeldInput, WhatIsHeldIsLetGoOfOnceKeysFirstAtThePointer) {
  std::vector<proto::Msg> injected;
  // Every release fails: the others are still made.
  HeldInput held([&](const proto::Msg& m) -> base::Status {
    injected.push_back(m);
    return base::fail("нет доступа");
  });
  auto button = [](std::string action, std::string name) {
    proto::Msg m = input(std::move(action));
    m.button = std::move(name);
    return m;
  };
  for (const proto::Msg& m : {
           keyMsg("cmd+a", {}, true),    // held: "a"
           keyMsg("shift+tab", {}, true),  // held: "tab"
           keyMsg("left", {}, true),     // pressed and let go of again: not held
           keyMsg("left", {}, false),
           keyMsg("ж", {}, true),        // a character types; nothing is held
           keyMsg("Shift", {}, true),    // a standalone modifier is ignored
           keyMsg("enter"),              // pressed and released in one message
           button("mouse_down", ""),     // left by default
           button("mouse_down", "right"),
           button("mouse_up", "right"),
           button("mouse_down", "middle"),
           button("click", "right"),
       }) {
    held.record(m);
  }
  held.releaseHeldInput();
  ASSERT_EQ(injected.size(), 4u);
  std::vector<std::string> keys;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(injected[i].action, "key");
    EXPECT_EQ(injected[i].down, false);
    EXPECT_TRUE(injected[i].modifiers.empty());
    keys.push_back(injected[i].key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "tab"}));
  std::set<std::string> buttons;
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(injected[i].action, "mouse_up");
    EXPECT_TRUE(std::isnan(injected[i].x) && std::isnan(injected[i].y));  // where the pointer is
    buttons.insert(injected[i].button);
  }
  EXPECT_EQ(buttons, (std::set<std::string>{"left", "middle"}));

  held.releaseHeldInput();  // nothing is let go of twice
  EXPECT_EQ(injected.size(), 4u);
}

// ---- the input of one connection

proto::Msg idMsg(std::string action, std::string id) {
  proto::Msg m = input(std::move(action));
  m.id = std::move(id);
  return m;
}

// Polls cond for up to 5 s.
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5); !cond();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The core's side of one connection, recorded: the answers it sends, the lock and the consent
// as the test sets them, and an injector that records every message. The injector holds the
// worker on a message with the id "busy" until release(), fails where the text is "boom", and
// types "type" messages through the interpreter at 1 ms a character.
class Core {
 public:
  Core() {
    typingOps_.axTrusted = [] { return true; };
    typingOps_.keyUnicode = [this](const uint16_t*, int32_t) {
      typed_.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  proto::SessionEnv env() {
    proto::SessionEnv e;
    e.peerBlocked = [this](std::string_view peer) {
      std::lock_guard g(mu_);
      return blocked_.contains(std::string(peer));
    };
    e.inputEnabled = [this] { return inputEnabled_.load(); };
    e.send = [this](const proto::Msg& m) {
      {
        std::lock_guard g(mu_);
        answers_.push_back(m);
      }
      cv_.notify_all();
    };
    return e;
  }
  InputHandler injector() {
    return [this](const proto::Msg& m, const InputStop& stop) -> base::Status {
      {
        std::lock_guard g(mu_);
        injected_.push_back(m);
      }
      cv_.notify_all();
      if (m.id == "busy") {
        busyEntered_.count_down();
        busyRelease_.wait();
      }
      if (m.text == "boom") return base::fail("не получилось");
      if (m.action == "type") return handleInput(typingOps_, m, stop);
      return {};
    };
  }

  // Queues a message that holds the worker, so what the test queues next waits.
  void holdWorker(InputSession& s, std::string peer = {}) {
    s.enqueue(idMsg("key", "busy"), std::move(peer));
    busyEntered_.wait();
  }
  void release() {
    if (!released_.exchange(true)) busyRelease_.count_down();
  }
  void block(const std::string& peer) {
    std::lock_guard g(mu_);
    blocked_.insert(peer);
  }
  void setInputEnabled(bool on) { inputEnabled_.store(on); }

  // The answer with this id, once it has come (5 s at the most).
  std::optional<proto::Msg> answer(const std::string& id) {
    std::unique_lock lk(mu_);
    std::optional<proto::Msg> found;
    cv_.wait_for(lk, std::chrono::seconds(5), [&] {
      for (const auto& a : answers_) {
        if (a.id == id) found = a;
      }
      return found.has_value();
    });
    return found;
  }
  std::vector<proto::Msg> answers() {
    std::lock_guard g(mu_);
    return answers_;
  }
  // The ids of the messages injected so far, once there are at least n (5 s at the most).
  std::vector<std::string> injectedIds(size_t n = 0) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(5), [&] { return injected_.size() >= n; });
    std::vector<std::string> ids;
    for (const auto& m : injected_) ids.push_back(m.id);
    return ids;
  }
  int typed() const { return typed_.load(); }

 private:
  InputOps typingOps_;
  std::atomic<int> typed_{0};
  std::atomic<bool> inputEnabled_{true};
  std::latch busyEntered_{1};
  std::latch busyRelease_{1};
  std::atomic<bool> released_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> blocked_;      // guarded by mu_
  std::vector<proto::Msg> answers_;    // guarded by mu_
  std::vector<proto::Msg> injected_;   // guarded by mu_
};

// One connection's input over the recording core. Declared after what it uses: it joins its
// worker first.
struct Connection {
  Core core;
  std::vector<proto::Msg> released;  // what the held input let go of
  HeldInput held{[this](const proto::Msg& m) -> base::Status {
    released.push_back(m);
    return {};
  }};
  InputSession session{core.env(), core.injector(), held};

  ~Connection() { core.release(); }  // also when a test fails before releasing the worker
};

TEST(InputSession, MovesCoalesceWhileTheWorkerIsBusy) {
  Connection c;
  c.core.holdWorker(c.session);
  for (int i = 0; i < 10; ++i) {
    auto m = idMsg("mouse_move", "m" + std::to_string(i));
    m.x = i / 10.0;
    c.session.enqueue(m, "");
  }
  for (int i = 0; i < 9; ++i) {  // superseded without running, answered ok
    auto r = c.core.answer("m" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->type, "result");
  }
  c.core.release();
  ASSERT_TRUE(c.core.answer("m9"));
  EXPECT_EQ(c.core.injectedIds(), (std::vector<std::string>{"busy", "m9"}));
}

TEST(InputSession, InputRunsInArrivalOrder) {
  Connection c;
  c.core.holdWorker(c.session);
  // down A, drag B, drag C (coalesces with B), key D, move E, up F: order of execution is
  // down, C, D, E, up — no move overtakes the input that arrived before it.
  for (auto [action, id] : std::vector<std::pair<std::string, std::string>>{{"mouse_down", "A"},
                                                                           {"mouse_drag", "B"},
                                                                           {"mouse_drag", "C"},
                                                                           {"key", "D"},
                                                                           {"mouse_move", "E"},
                                                                           {"mouse_up", "F"}}) {
    c.session.enqueue(idMsg(action, id), "");
  }
  c.core.release();
  EXPECT_EQ(c.core.injectedIds(6), (std::vector<std::string>{"busy", "A", "C", "D", "E", "F"}));
  EXPECT_TRUE(c.core.answer("B")->ok);
}

TEST(InputSession, QueueOverflowRefusesAllButButtonReleases) {
  Connection c;
  c.core.holdWorker(c.session);
  for (int i = 0; i < 64; ++i) c.session.enqueue(idMsg("click", "q" + std::to_string(i)), "");
  c.session.enqueue(idMsg("click", "over"), "");
  c.session.enqueue(idMsg("mouse_up", "up"), "");
  auto r = c.core.answer("over");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "очередь ввода переполнена");
  EXPECT_EQ(r->exitCode, 0);
  c.core.release();
  auto up = c.core.answer("up");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->ok);
  EXPECT_EQ(c.core.injectedIds(66).size(), 66u);
}

// A key pressed before a burst that fills the queue is let go of by its release all the same;
// a repeated release is answered without running.
TEST(InputSession, TheReleaseOfAHeldKeyGetsPastAFullQueue) {
  Connection c;
  proto::Msg press = keyMsg("cmd+a", {}, true);
  press.id = "press";
  c.session.enqueue(press, "");
  ASSERT_TRUE(c.core.answer("press"));
  c.core.holdWorker(c.session);
  for (int i = 0; i <= 64; ++i) c.session.enqueue(idMsg("click", "q" + std::to_string(i)), "");
  ASSERT_TRUE(c.core.answer("q64"));
  EXPECT_EQ(c.core.answer("q64")->error, "очередь ввода переполнена");
  for (const char* id : {"release", "again"}) {
    proto::Msg release = keyMsg("a", {}, false);
    release.id = id;
    c.session.enqueue(release, "");
  }
  ASSERT_TRUE(c.core.answer("again"));
  EXPECT_TRUE(c.core.answer("again")->ok);
  c.core.release();
  auto r = c.core.answer("release");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  const auto ids = c.core.injectedIds();
  EXPECT_EQ(ids.back(), "release");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "again"), 0);
  c.session.close();
  c.held.releaseHeldInput();
  EXPECT_TRUE(c.released.empty());  // nothing was left down
}

// ---- the ordered queue alone (nobody reads it)

proto::Msg buttonMsg(std::string action, std::string button) {
  proto::Msg m = input(std::move(action));
  m.button = std::move(button);
  return m;
}

void fill(InputPipeline& p, size_t n) {
  for (size_t i = 0; i < n; ++i) p.push({idMsg("click", "fill" + std::to_string(i)), ""});
}

TEST(InputPipeline, AFullQueueTakesReleasesOnly) {
  using O = InputPipeline::Outcome;
  proto::Msg keyEvent = keyMsg("Left", {}, false);
  keyEvent.action = "key_event";
  struct Case {
    const char* name;
    proto::Msg m;
    O want;
  } cases[] = {
      {"click", input("click"), O::kOverflow},
      {"typing", input("type"), O::kOverflow},
      {"key press", keyMsg("a", {}, true), O::kOverflow},
      {"key pressed and released", keyMsg("a"), O::kOverflow},
      {"button press", buttonMsg("mouse_down", "right"), O::kOverflow},
      {"release of a typed character: nothing is held", keyMsg("ж", {}, false), O::kOverflow},
      {"move", input("mouse_move"), O::kQueued},
      {"button release", buttonMsg("mouse_up", "right"), O::kQueued},
      {"key release", keyMsg("a", {}, false), O::kQueued},
      {"release half of a chord", keyMsg("cmd+a", {}, false), O::kQueued},
      {"chord by the modifier list", keyMsg("c", {"ctrl", "shift"}, false), O::kQueued},
      {"key_event release", keyEvent, O::kQueued},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    InputPipeline p;
    fill(p, InputPipeline::kLimit);
    EXPECT_EQ(p.push({tc.m, "p1"}).outcome, tc.want);
  }
}

// Beyond the bound a release lets go of nothing more when the same sender's release of that
// key or button already waits after its last press: answered without running, so a flood of
// releases cannot grow the queue.
TEST(InputPipeline, RepeatedReleasesBeyondTheBoundStayBounded) {
  using O = InputPipeline::Outcome;
  InputPipeline p;
  fill(p, InputPipeline::kLimit);
  const std::vector<proto::Msg> releases = {keyMsg("a", {}, false), keyMsg("cmd+a", {}, false),
                                            buttonMsg("mouse_up", ""), buttonMsg("mouse_up", "Left")};
  for (int i = 0; i < 1000; ++i) {
    for (const std::string peer : {"p1", "p2"}) {
      for (size_t k = 0; k < releases.size(); ++k) {
        proto::Msg m = releases[k];
        m.id = fmt::format("{}-{}-{}", peer, k, i);
        auto r = p.push({m, peer});
        if (i == 0 && (k == 0 || k == 2)) {
          EXPECT_EQ(r.outcome, O::kQueued) << m.id;
        } else {
          ASSERT_EQ(r.outcome, O::kCoalesced) << m.id;
          ASSERT_TRUE(r.replaced);
          EXPECT_EQ(r.replaced->msg.id, m.id);  // the release itself is answered
        }
      }
    }
  }
  EXPECT_EQ(p.size(), InputPipeline::kLimit + 4);  // a key and a button, for each sender

  // A press waiting after the release: the next release is needed again.
  InputPipeline q;
  fill(q, InputPipeline::kLimit - 2);
  q.push({keyMsg("a", {}, false), "p1"});
  q.push({keyMsg("a", {}, true), "p1"});
  EXPECT_EQ(q.push({keyMsg("a", {}, false), "p1"}).outcome, O::kQueued);
  EXPECT_EQ(q.push({keyMsg("a", {}, false), "p1"}).outcome, O::kCoalesced);
  EXPECT_EQ(q.size(), InputPipeline::kLimit + 1);
}

// The lock and the consent are asked again when the input's turn comes.
TEST(InputSession, EachInputIsCheckedWhenItsTurnComes) {
  struct Case {
    const char* name;
    std::function<void(Core&)> meanwhile;  // while the input waits
    const char* text;
    const char* error;  // nullptr: ok
    int64_t exitCode;
    bool injected;
  } cases[] = {
      {"allowed", [](Core&) {}, "", nullptr, 0, true},
      {"the lock excludes the sender", [](Core& c) { c.block("p2"); }, "", "CONTROL_LOCKED", 0, false},
      {"consent withdrawn", [](Core& c) { c.setInputEnabled(false); }, "",
       "клиент не разрешил управление мышью и клавиатурой", -1, false},
      {"the injection fails", [](Core&) {}, "boom", "не получилось", -1, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connection c;
    c.core.holdWorker(c.session, "p1");
    proto::Msg m = idMsg("click", "p2:x");
    m.text = tc.text;
    c.session.enqueue(m, "p2");
    tc.meanwhile(c.core);
    c.core.release();
    auto r = c.core.answer("p2:x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, "result");
    EXPECT_EQ(r->ok, tc.error == nullptr);
    EXPECT_EQ(r->error, tc.error ? tc.error : "");
    EXPECT_EQ(r->exitCode, tc.exitCode);
    EXPECT_EQ(c.core.injectedIds().size(), tc.injected ? 2u : 1u);
  }
}

// Only what was really pressed is let go of later; input without an id runs unanswered.
TEST(InputSession, HeldInputIsNotedForSuccessfulInputOnly) {
  Connection c;
  auto down = [&](std::string id, std::string button, std::string text = {}) {
    proto::Msg m = idMsg("mouse_down", std::move(id));
    m.button = std::move(button);
    m.text = std::move(text);
    c.session.enqueue(m, "");
  };
  down("d", "right");
  down("", "");             // left, no answer
  down("f", "middle", "boom");  // failed: not held
  proto::Msg key = keyMsg("cmd+a", {}, true);
  key.id = "k";
  c.session.enqueue(key, "");
  ASSERT_TRUE(c.core.answer("k"));
  EXPECT_EQ(c.core.answer("f")->error, "не получилось");
  EXPECT_EQ(c.core.answers().size(), 3u);
  c.session.close();
  c.held.releaseHeldInput();
  std::vector<std::string> released;
  for (const auto& m : c.released) released.push_back(m.action + " " + (m.action == "key" ? m.key : m.button));
  EXPECT_EQ(released, (std::vector<std::string>{"key a", "mouse_up left", "mouse_up right"}));
}

// Typing and paste stop between characters as soon as the sender may no longer type.
TEST(InputSession, TypingStopsWhenTheSenderMayNoLongerType) {
  struct Case {
    const char* name;
    std::function<void(Core&)> stop;
  } cases[] = {
      {"the lock excludes the sender", [](Core& c) { c.block("p2"); }},
      {"access closed", [](Core& c) { c.setInputEnabled(false); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connection c;
    proto::Msg m = idMsg("type", "t");
    m.text = std::string(5000, 'x');
    c.session.enqueue(m, "p2");
    ASSERT_TRUE(eventually([&] { return c.core.typed() > 5; }));
    tc.stop(c.core);
    auto r = c.core.answer("t");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error, "ввод прерван: управление закончилось");
    EXPECT_EQ(r->exitCode, -1);
    EXPECT_LT(c.core.typed(), 1000);
  }
}

// The connection ends: typing stops, what waits is dropped unexecuted and unanswered, and so
// is what comes afterwards.
TEST(InputSession, CloseStopsTypingAndDropsWaitingInput) {
  Connection c;
  proto::Msg m = idMsg("type", "t");
  m.text = std::string(5000, 'x');
  c.session.enqueue(m, "");
  ASSERT_TRUE(eventually([&] { return c.core.typed() > 5; }));
  c.session.enqueue(idMsg("click", "waiting"), "");
  c.session.enqueue(idMsg("mouse_up", "waiting too"), "");
  c.session.close();  // returns once the worker has stopped
  const int typed = c.core.typed();
  EXPECT_LT(typed, 1000);
  c.session.enqueue(idMsg("click", "late"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(c.core.typed(), typed);
  EXPECT_EQ(c.core.injectedIds(), std::vector<std::string>{"t"});
  auto answers = c.core.answers();
  ASSERT_EQ(answers.size(), 1u);  // only the interrupted typing
  EXPECT_EQ(answers[0].error, "ввод прерван: управление закончилось");
}

}  // namespace
}  // namespace agent
