// Bitrate and key-frame decisions from the receiver's RTCP feedback: back off quickly on loss
// and on repeated picture loss, climb slowly, and let a bandwidth estimate lower the rate only
// while enough has been sent for it to mean something.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "internal/base/clock.h"
#include "internal/webrtc/source.h"

namespace webrtcstream {

// Not thread-safe: the stream calls it under its own mutex. Every handler that changes the
// rate returns the new rate, to be applied to the source after the mutex is released.
class Adaptation {
 public:
  using TimePoint = base::TimePoint;

  explicit Adaptation(int configuredBitrate) : cur_(configuredBitrate) {}

  // Rate-limited requests need more than 500 ms since the last one; forced ones always pass
  // and leave the limit's time alone.
  bool keyframeAllowed(bool force, TimePoint now);
  // An accepted picture-loss request (one that keyframeAllowed let through).
  std::optional<int> onPLI(TimePoint now);
  // fractionLost: the highest of the report's blocks, in 256ths.
  std::optional<int> onReceiverReport(int fractionLost, TimePoint now);
  // The receiver's estimate in bits per second, as received (any size).
  std::optional<int> onREMB(double bitsPerSecond, TimePoint now);
  // Payload bytes written for one frame.
  void recordSent(int64_t bytes, TimePoint now);

  int current() const { return cur_; }

 private:
  bool quiet(TimePoint now);
  void dropOldSamples(TimePoint now);
  std::optional<int> decrease(TimePoint now);

  struct Sample {
    TimePoint at;
    int64_t bytes;
  };

  int cur_;
  const int max_ = kMaxBitrate;
  // Times of events that may never have happened: nullopt is "never".
  std::optional<TimePoint> lastAdapt_, lastPLI_, lastLoss_, rembCooldownUntil_, lastKey_;
  std::deque<TimePoint> pliTimes_;  // accepted picture-loss requests of the last 5 s
  std::deque<Sample> sentWindow_;   // bytes written per frame in the last 3 s
};

}  // namespace webrtcstream
