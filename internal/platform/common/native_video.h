// The decisions of a capture-and-encode source built on a system capture stream and a system
// H.264 encoder (ScreenCaptureKit and VideoToolbox on macOS): which display and at what size,
// the encoder's settings, the bookkeeping of the encoder's serial queue (timestamps, key-frame
// requests and their retries, a dropped picture done again) and the rewrite of the encoder's
// length-prefixed output into Annex B. The native file only makes the calls these answers name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"

namespace nativevideo {

// ---- display and size

struct Display {
  uint32_t id = 0;
  int width = 0, height = 0;            // bounds in points
  int pixelWidth = 0, pixelHeight = 0;  // the current mode's pixels; 0 when the mode is unknown
};

struct CaptureTarget {
  uint32_t displayId = 0;
  int width = 0, height = 0;  // encoded size: even, at most the maximum width
  bool operator==(const CaptureTarget&) const = default;
};

// A display id as the display list writes it (the decimal display number); nullopt for
// anything else, 0 included (no display has it).
std::optional<uint32_t> parseDisplayId(std::string_view id);

// The wanted display (0: the main one when listed, else the first); its pixels when the mode
// gives both sizes, else its points; scaled down to maxWidth (when > 0) keeping the aspect, then
// rounded down to even. Fails with "нет доступных дисплеев" on an empty list, "дисплей %u не
// найден" when the wanted one is not listed, and "не удалось определить размер дисплея" when a
// size is unknown or the result would be smaller than 16 pixels either way.
base::Result<CaptureTarget> chooseCaptureTarget(std::span<const Display> displays, uint32_t mainDisplayId,
                                                int maxWidth, uint32_t wantedId = 0);

// ---- settings

// The capture stream's settings: at most one frame each 1/fps s, five buffers in flight.
inline constexpr int kCaptureQueueDepth = 5;

// Whether a captured frame with this status (none when the frame carries no status) holds a new
// picture: only "complete" (0) does; idle, blank, suspended, started and stopped frames do not,
// so a still screen costs nothing.
inline bool isNewPicture(std::optional<int64_t> status) { return status == 0; }

// The most bytes the encoder may write over any one second: 1.3 times the average rate.
inline int64_t dataRateLimitBytes(int bitsPerSecond) { return int64_t(bitsPerSecond) * 13 / 80; }

struct EncoderSettings {
  int averageBitRate = 0;     // bits per second
  int64_t dataRateBytes = 0;  // over dataRateSeconds
  double dataRateSeconds = 1.0;
  int expectedFrameRate = 0;
  // Key frames come at the start and on request only: the intervals are an hour.
  int maxKeyFrameInterval = 0;  // frames
  double maxKeyFrameIntervalSeconds = 0;
  bool operator==(const EncoderSettings&) const = default;
};
EncoderSettings encoderSettings(int fps, int bitrate);

// ---- the encoder's queue

// What the encoder's serial queue remembers between pictures. Every member function but
// followupFor runs on that queue.
class FrameControl {
 public:
  static constexpr int64_t kMinPTSStepMicros = 12;  // 1/90000 s, rounded up to whole microseconds
  static constexpr std::chrono::milliseconds kFollowupDelay{50};
  static constexpr int kMaxKeyRetries = 20;

  struct Submission {
    int64_t ptsMicros = 0;  // strictly increasing
    bool forceKey = false;
    uint64_t tag = 0;  // travels with the picture through the encoder (its per-frame reference)
  };
  // A picture goes to the encoder now; `hostMicros` is the host clock.
  Submission submit(int64_t hostMicros);
  // A key frame is wanted: the next submission forces one, and its retries start over. The
  // caller submits the last picture again at once, so a still screen answers too.
  void requestKey();

  enum class Followup { kNone, kRetryKey, kRedo };
  // What the encoder's answer for a submission calls for, kFollowupDelay later on the queue: a
  // requested key frame that did not come out (failed, dropped, malformed or not a key frame)
  // is asked for again; an ordinary picture that was dropped is done again, or a still screen
  // would never show its last change. Any thread (the encoder's own calls it).
  static Followup followupFor(uint64_t tag, bool delivered, bool key);
  // On the queue, once the delay has passed: true when the last picture is to be submitted
  // again. A key retry counts against kMaxKeyRetries; a redo is void once a newer picture went.
  bool followupDue(Followup followup, uint64_t tag);

 private:
  std::optional<int64_t> lastPTS_;
  bool forceKey_ = true;  // the first picture is a key frame
  int keyRetries_ = 0;
  uint64_t submitted_ = 0;
};

// ---- Annex B

// One access unit in Annex B from what the encoder gives: on key frames the parameter sets
// (SPS, PPS) first, then the sample's units, each 4-byte big-endian length replaced by the start
// code 00 00 00 01. nullopt, for the frame to be dropped, when the length size is not 4, a key
// frame has no parameter sets, or the lengths do not walk the sample exactly to its end.
std::optional<std::string> annexBFromLengthPrefixed(std::span<const std::string_view> parameterSets,
                                                    std::string_view sample, bool key, int lengthSize);

}  // namespace nativevideo
