// How often the relay stream may run the screenshot tool while the native capture fails. One
// run takes a good part of a second and a process (and on macOS flashes the recording
// indicator); where the system has no capture functions at all (macOS 15 removed them) it would
// otherwise run for every frame. So tool pictures come at most once a kToolInterval, and a
// tool that fails is tried again only after a wait that doubles up to kToolMaxBackoff. A native
// capture that works again ends the pacing.
#pragma once

#include <chrono>

#include "internal/base/clock.h"

namespace agent {

inline constexpr base::Duration kToolInterval = std::chrono::seconds(1);
inline constexpr base::Duration kToolFirstBackoff = std::chrono::seconds(2);
inline constexpr base::Duration kToolMaxBackoff = std::chrono::seconds(60);

// Not locked: its owner's lock guards it.
class ToolPacer {
 public:
  // The native capture worked: the next failure may run the tool at once.
  void nativeWorked();
  // Whether the tool may run now.
  bool mayRun(base::TimePoint now) const;
  // The tool has run (at `now`), with a picture or without.
  void ran(base::TimePoint now, bool worked);

 private:
  base::TimePoint next_{};  // the tool may run from here on
  base::Duration backoff_ = kToolFirstBackoff;
};

}  // namespace agent
