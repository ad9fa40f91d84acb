#include "internal/capture/tool_pacer.h"

#include <algorithm>

namespace agent {

void ToolPacer::nativeWorked() {
  next_ = {};
  backoff_ = kToolFirstBackoff;
}

bool ToolPacer::mayRun(base::TimePoint now) const { return next_ == base::TimePoint{} || now >= next_; }

void ToolPacer::ran(base::TimePoint now, bool worked) {
  if (worked) {
    next_ = now + kToolInterval;
    backoff_ = kToolFirstBackoff;
    return;
  }
  next_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, kToolMaxBackoff);
}

}  // namespace agent
