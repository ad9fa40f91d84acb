// What remote input has pressed and not let go of yet: mouse buttons after "mouse_down", keys
// after a "key" with `down` true. Let go of when the operator no longer can himself (he left,
// lost control, access closed, the connection ended): a button left down drags and a key left
// down repeats.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "internal/base/mutex.h"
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
  void record(const proto::Msg& m) EXCLUDES(mu_);
  // Lets go of the held keys, then of the held buttons where the pointer is; errors are
  // ignored and nobody is answered. Whatever was held is forgotten.
  void releaseHeldInput() EXCLUDES(mu_);

 private:
  const InputHandler inject_;
  base::Mutex mu_;
  std::set<std::string> buttons_ GUARDED_BY(mu_);  // button names, "left" when none was given
  std::set<uint16_t> keys_ GUARDED_BY(mu_);        // key codes
};

}  // namespace agent
