#include "internal/input/input.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/recent.h"
#include "internal/base/text.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInterrupted = "ввод прерван: управление закончилось";

// Lower-case key name → macOS virtual key code.
constexpr std::array<KeyName, 79> kKeyTable{{
    // letters
    {"a", 0}, {"s", 1}, {"d", 2}, {"f", 3}, {"h", 4}, {"g", 5}, {"z", 6}, {"x", 7}, {"c", 8}, {"v", 9},
    {"b", 11}, {"q", 12}, {"w", 13}, {"e", 14}, {"r", 15}, {"y", 16}, {"t", 17}, {"o", 31}, {"u", 32},
    {"i", 34}, {"p", 35}, {"l", 37}, {"j", 38}, {"k", 40}, {"n", 45}, {"m", 46},
    // digits
    {"1", 18}, {"2", 19}, {"3", 20}, {"4", 21}, {"6", 22}, {"5", 23}, {"9", 25}, {"7", 26}, {"8", 28},
    {"0", 29},
    // punctuation
    {"=", 24}, {"-", 27}, {"]", 30}, {"[", 33}, {"'", 39}, {";", 41}, {"\\", 42}, {",", 43}, {"/", 44},
    {".", 47}, {"`", 50},
    // editing
    {"enter", 36}, {"return", 36}, {"tab", 48}, {"space", 49}, {"backspace", 51}, {"escape", 53},
    {"esc", 53}, {"delete", 117}, {"home", 115}, {"end", 119}, {"pageup", 116}, {"pagedown", 121},
    // function keys
    {"f1", 122}, {"f2", 120}, {"f3", 99}, {"f4", 118}, {"f5", 96}, {"f6", 97}, {"f7", 98}, {"f8", 100},
    {"f9", 101}, {"f10", 109}, {"f11", 103}, {"f12", 111},
    // arrows
    {"arrowleft", 123}, {"left", 123}, {"arrowright", 124}, {"right", 124}, {"arrowdown", 125},
    {"down", 125}, {"arrowup", 126}, {"up", 126},
}};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string normalName(std::string_view s) { return lowerASCII(base::trimSpace(s)); }

int32_t saturate32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int encodeUTF16(char32_t c, uint16_t out[2]) {
  if (c < 0x10000) {
    out[0] = static_cast<uint16_t>(c);
    return 1;
  }
  c -= 0x10000;
  out[0] = static_cast<uint16_t>(0xD800 + (c >> 10));
  out[1] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
  return 2;
}

// Types `text` one character at a time (invalid bytes as U+FFFD), cut to the cap, asking
// `stop` before every character.
base::Status typeText(const InputOps& ops, std::string_view text, const InputStop& stop) {
  text = base::cutUTF8(text, kInputTextCap);
  for (size_t i = 0; i < text.size();) {
    if (stop && stop()) return base::fail(kInterrupted);
    uint16_t units[2];
    const int n = encodeUTF16(base::decodeRune(text, i), units);
    ops.keyUnicode(units, n);
  }
  return {};
}

// The point a pointer action goes to. Coordinates that are not numbers mean "where the
// pointer is"; that way nothing undefined reaches the native layer.
// On another display than the main one, fractions are of that display and points count from
// its top-left corner; a display that has gone meanwhile leaves the main one.
std::pair<double, double> targetPoint(const InputOps& ops, const proto::Msg& m) {
  const double x = m.x, y = m.y;
  if (!std::isfinite(x) || !std::isfinite(y)) return ops.pointerLocation();
  if (!m.display.empty()) {
    if (auto area = ops.displayArea(m.display)) {
      auto [px, py] = resolveDarwinPoint(x, y, area->w, area->h);
      return {area->x + px, area->y + py};
    }
  }
  auto [w, h] = ops.displaySize();
  return resolveDarwinPoint(x, y, w, h);
}

struct KeySpec {
  std::string name;  // lower-case, trimmed
  uint64_t flags;
};

// A browser reports the space bar as the key " ", which trimming would turn into nothing.
KeySpec keySpec(const proto::Msg& m) {
  if (m.key == " ") return {"space", darwinModifierFlags(m.modifiers)};
  auto [name, mods] = parseKeyCombo(m.key, m.modifiers);
  return {normalName(name), darwinModifierFlags(mods)};
}

bool isKeyAction(std::string_view a) { return a == "key" || a == "key_event"; }

base::Status pressKey(const InputOps& ops, const proto::Msg& m) {
  if (isIgnoredStandaloneModifier(m.key)) return {};
  const KeySpec k = keySpec(m);
  if (auto code = keyCodeOf(k.name)) {
    if (m.down) {
      ops.keyEvent(*code, *m.down, k.flags);
    } else {
      ops.keyEvent(*code, true, k.flags);
      ops.keyEvent(*code, false, k.flags);
    }
    return {};
  }
  if (k.flags == 0 && base::runeCount(m.key) == 1) {
    // A character types on its press (or without `down`); its release types nothing more.
    if (m.down == false) return {};
    return typeText(ops, m.key, {});
  }
  return base::fail("неизвестная клавиша " + base::quote(m.key));
}

base::Status paste(const InputOps& ops, const proto::Msg& m, const InputStop& stop) {
  const std::string text(base::cutUTF8(m.text, kInputTextCap));
  if (auto st = ops.setClipboardText(text); !st) {
    return base::fail(st.error().wrap("не удалось записать в буфер обмена"));
  }
  auto chord = [&](uint16_t code) {
    ops.keyEvent(code, true, kFlagCommand);
    ops.keyEvent(code, false, kFlagCommand);
  };
  ops.sleep(30ms);
  if (stop && stop()) return base::fail(kInterrupted);
  chord(0);  // select everything in the focused field
  ops.sleep(30ms);
  if (stop && stop()) return base::fail(kInterrupted);
  chord(9);  // paste over it
  ops.sleep(20ms);
  return {};
}

}  // namespace

std::span<const KeyName> keyTable() { return kKeyTable; }

int32_t darwinButton(std::string_view name) {
  const std::string n = normalName(name);
  if (n == "right") return 1;
  if (n == "middle") return 2;
  return 0;
}

uint64_t darwinModifierFlags(const std::vector<std::string>& names) {
  uint64_t flags = 0;
  for (const auto& raw : names) {
    const std::string n = normalName(raw);
    if (n == "shift") {
      flags |= kFlagShift;
    } else if (n == "ctrl" || n == "control") {
      flags |= kFlagControl;
    } else if (n == "alt" || n == "option") {
      flags |= kFlagAlternate;
    } else if (n == "cmd" || n == "command" || n == "meta") {
      flags |= kFlagCommand;
    }
  }
  return flags;
}

bool isIgnoredStandaloneModifier(std::string_view key) {
  static constexpr std::string_view kIgnored[] = {"shift",    "control", "alt",  "meta",
                                                  "os",       "capslock", "dead", "unidentified"};
  const std::string n = normalName(key);
  return std::find(std::begin(kIgnored), std::end(kIgnored), n) != std::end(kIgnored);
}

std::pair<std::string, std::vector<std::string>> parseKeyCombo(std::string_view rawKey,
                                                             const std::vector<std::string>& modifiers) {
  const std::string_view key = base::trimSpace(rawKey);
  std::vector<std::string> mods = modifiers;
  if (key.empty() || key == "+" || key.find('+') == std::string_view::npos) return {std::string(key), mods};

  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t plus = key.find('+', start);
    parts.push_back(key.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  auto addModifiers = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const std::string_view p = base::trimSpace(parts[i]);
      if (!p.empty()) mods.emplace_back(p);
    }
  };
  const size_t n = parts.size();
  if (n >= 3 && parts[n - 1].empty() && parts[n - 2].empty()) {  // "ctrl++": the plus key
    addModifiers(n - 2);
    return {"+", mods};
  }
  addModifiers(n - 1);
  const std::string_view last = base::trimSpace(parts[n - 1]);
  if (last.empty()) return {std::string(key), modifiers};  // "ctrl+": no key after the plus
  return {std::string(last), mods};
}

std::optional<uint16_t> keyCodeOf(std::string_view name) {
  for (const auto& k : kKeyTable) {
    if (k.name == name) return k.code;
  }
  return std::nullopt;
}

std::string_view keyNameOf(uint16_t code) {
  for (const auto& k : kKeyTable) {
    if (k.code == code) return k.name;
  }
  return {};
}

std::pair<double, double> resolveDarwinPoint(double x, double y, double w, double h) {
  // Written so that NaN fails every comparison and stays unscaled.
  if (w > 0 && h > 0 && x >= 0 && x <= 1 && y >= 0 && y <= 1) return {x * w, y * h};
  return {x, y};
}

base::Status handleInput(const InputOps& ops, const proto::Msg& m, const InputStop& stop) {
  if (!ops.axTrusted()) return base::fail(kNoAccessibility);
  const std::string& a = m.action;
  auto pointer = [&](const std::function<void(int32_t, double, double)>& op, int32_t button) {
    auto [x, y] = targetPoint(ops, m);
    op(button, x, y);
    return base::Status{};
  };
  if (a == "click" || a == "mouse_click") return pointer(ops.click, darwinButton(m.button));
  if (a == "dblclick" || a == "mouse_dblclick" || a == "mouse_double_click") {
    return pointer(ops.dblclick, darwinButton(m.button));
  }
  if (a == "rightclick" || a == "right_click" || a == "mouse_right") return pointer(ops.click, 1);
  if (a == "move" || a == "mouse_move") {
    auto [x, y] = targetPoint(ops, m);
    ops.move(x, y);
    return {};
  }
  if (a == "drag" || a == "mouse_drag") return pointer(ops.drag, darwinButton(m.button));
  if (a == "mouse_down") return pointer(ops.down, darwinButton(m.button));
  if (a == "mouse_up") return pointer(ops.up, darwinButton(m.button));
  if (a == "scroll" || a == "mouse_scroll" || a == "wheel") {
    ops.scroll(saturate32(m.deltaX), saturate32(m.deltaY));
    return {};
  }
  if (a == "type" || a == "key_text") return typeText(ops, m.text.empty() ? m.key : m.text, stop);
  if (isKeyAction(a)) return pressKey(ops, m);
  if (a == "paste" || a == "fill") return paste(ops, m, stop);
  return base::fail(
      "неизвестное действие ввода " + base::quote(a) +
      "; допустимые действия: click, dblclick, rightclick, move, drag, scroll, type, key (а также mouse_click, "
      "mouse_double_click, mouse_move, mouse_drag, mouse_down, mouse_up, mouse_scroll, key_text, key_event)");
}

std::optional<DisplayArea> nativeDisplayArea(const std::string& id) {
  // Asked for with every pointer event aimed at a display: the list as it was at most a second
  // ago, not a connection to the window server per event.
  static base::Recent<std::vector<mm_display_info>> recent(
      [] {
        std::vector<mm_display_info> list(16);
        list.resize(size_t(std::clamp<int32_t>(mm_display_list(list.data(), int32_t(list.size())), 0, 16)));
        return list;
      },
      std::chrono::seconds(1));
  for (const auto& d : recent.get()) {
    if (id == std::string_view(d.id, strnlen(d.id, sizeof d.id))) {
      return DisplayArea{double(d.x), double(d.y), double(d.width), double(d.height)};
    }
  }
  return std::nullopt;
}

void releaseAllModifiers(const InputOps& ops) {
  if (ops.axTrusted()) ops.releaseModifiers();
}

std::optional<uint16_t> heldKeyOf(const proto::Msg& m) {
  if (!isKeyAction(m.action) || !m.down || isIgnoredStandaloneModifier(m.key)) return std::nullopt;
  return keyCodeOf(keySpec(m).name);
}

namespace {
const InputOps& nativeOps() {
  static const InputOps ops;
  return ops;
}
}  // namespace

base::Status handleInputNative(const proto::Msg& m, const InputStop& stop) { return handleInput(nativeOps(), m, stop); }
void releaseAllModifiersNative() { releaseAllModifiers(nativeOps()); }

}  // namespace agent
