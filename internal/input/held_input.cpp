#include "internal/input/held_input.h"

namespace agent {

void HeldInput::record(const proto::Msg& m) {
  if (m.action == "mouse_down" || m.action == "mouse_up") {
    const std::string button = m.button.empty() ? "left" : m.button;
    base::MutexLock g(mu_);
    if (m.action == "mouse_down") {
      buttons_.insert(button);
    } else {
      buttons_.erase(button);
    }
  } else if (auto key = heldKeyOf(m)) {
    base::MutexLock g(mu_);
    if (*m.down) {
      keys_.insert(*key);
    } else {
      keys_.erase(*key);
    }
  }
}

void HeldInput::releaseHeldInput() {
  std::set<std::string> buttons;
  std::set<uint16_t> keys;
  {
    base::MutexLock g(mu_);
    buttons.swap(buttons_);
    keys.swap(keys_);
  }
  for (uint16_t code : keys) {
    proto::Msg up;
    up.type = "input";
    up.action = "key";
    up.key = std::string(keyNameOf(code));
    up.down = false;
    (void)inject_(up);
  }
  for (const auto& button : buttons) {
    proto::Msg up;
    up.type = "input";
    up.action = "mouse_up";
    up.button = button;
    // Where the pointer is: a jump to a corner could set off a hot corner.
    up.x = up.y = kAtPointer;
    (void)inject_(up);
  }
}

}  // namespace agent
