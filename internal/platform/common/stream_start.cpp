#include "internal/platform/common/stream_start.h"

namespace platform {

StreamStart startRetryingDeclined(const std::function<StreamStart()>& start,
                                  const std::function<bool(std::chrono::milliseconds)>& pause) {
  const StreamStart first = start();
  if (first != StreamStart::kDeclined || !pause(kDeclinedRetryPause)) return first;
  return start();
}

}  // namespace platform
