// Operator input from anywhere: the bytes as a relay message, and as a key and a text of their
// own, through the interpreter onto a native layer that checks what reaches it: finite points,
// whole characters of one or two UTF-16 units, known key codes, texts within the cap.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/input/input.h"
#include "internal/base/text.h"
#include "internal/proto/msg.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const agent::InputOps& checkingOps() {
  static const agent::InputOps ops = [] {
    agent::InputOps o;
    o.axTrusted = [] { return true; };
    o.displaySize = [] { return std::pair{1440.0, 900.0}; };
    o.pointerLocation = [] { return std::pair{10.0, 20.0}; };
    o.move = [](double x, double y) { check(std::isfinite(x) && std::isfinite(y)); };
    auto button = [](int32_t b, double x, double y) { check(b >= 0 && b <= 2 && std::isfinite(x) && std::isfinite(y)); };
    o.down = o.up = o.drag = o.click = o.dblclick = button;
    o.scroll = [](int32_t, int32_t) {};
    o.keyEvent = [](uint16_t code, bool, uint64_t flags) {
      check(!agent::keyNameOf(code).empty());
      check((flags & ~uint64_t{0x1E0000}) == 0);
    };
    o.keyUnicode = [](const uint16_t* u, int32_t n) {
      check(n == 1 || n == 2);
      if (n == 1) check(u[0] < 0xD800 || u[0] > 0xDFFF);
      if (n == 2) check(u[0] >= 0xD800 && u[0] <= 0xDBFF && u[1] >= 0xDC00 && u[1] <= 0xDFFF);
    };
    o.releaseModifiers = [] {};
    o.setClipboardText = [](const std::string& t) -> base::Status {
      check(t.size() <= agent::kInputTextCap && base::cutUTF8(t, agent::kInputTextCap).size() == t.size());
      return {};
    };
    o.sleep = [](base::Duration) {};
    return o;
  }();
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto& ops = checkingOps();
  if (auto m = proto::DecodeMsg(bytes)) {
    (void)agent::handleInput(ops, *m);
    (void)agent::heldKeyOf(*m);
  }
  for (const char* action : {"key", "type", "paste"}) {
    proto::Msg m;
    m.type = "input";
    m.action = action;
    m.key = bytes;
    m.text = bytes;
    m.down = size % 3 == 0 ? std::optional<bool>() : std::optional<bool>(size % 3 == 1);
    (void)agent::handleInput(ops, m);
  }
  auto [key, mods] = agent::parseKeyCombo(bytes, {"ctrl"});
  check(key.size() <= bytes.size() && !mods.empty());
  return 0;
}
