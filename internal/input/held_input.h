// What remote input has pressed and not let go of yet: mouse buttons after "mouse_down", keys
// after a "key" with `down` true. Let go of when the operator no longer can himself (he left,
// lost control, access closed, the connection ended): a button left down drags and a key left
// down repeats.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "internal/input/input.h"
#include "internal/proto/msg.h"

namespace agent {

class HeldInput {
 public:
  // `inject` lets go of what is held; called without the lock.
  explicit HeldInput(InputHandler inject) : inject_(std::move(inject)) {}
  HeldInput(const HeldInput&) = delete;
  HeldInput& operator=(const HeldInput&) = delete;

  // Notes what `m` pressed or let go of; for input that has just been injected successfully.
  void record(const proto::Msg& m);
  // Lets go of the held keys, then of the held buttons where the pointer is; errors are
  // ignored and nobody is answered. Whatever was held is forgotten.
  void releaseHeldInput();

 private:
  const InputHandler inject_;
  std::mutex mu_;
  std::set<std::string> buttons_;  // guarded by mu_: button names, "left" when none was given
  std::set<uint16_t> keys_;        // guarded by mu_: key codes
};

}  // namespace agent
