// The contract between the WebRTC stream and its video source: configuration, encoded frames,
// the running source and its optional bitrate control, and the native capture-and-encode
// source behind NewSource.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.h"

namespace webrtcstream {

inline constexpr int kMinBitrate = 600'000;
inline constexpr int kMaxBitrate = 2'500'000;

struct SourceConfig {
  int FPS = 0;       // frames per second
  int MaxWidth = 0;  // largest encoded width in pixels
  int Bitrate = 0;   // start bitrate, bits per second
  std::string Display{};  // which display, empty for the main one

  // FPS 30 by default, 5..60; width 1920 by default; bitrate 1.4 or 1.8 Mbit/s by width,
  // 0.6..2.5 Mbit/s.
  SourceConfig withDefaults() const;
  bool operator==(const SourceConfig&) const = default;
};

// One encoded access unit.
struct Frame {
  std::string Data;                  // H.264 Annex B; SPS and PPS precede every key frame
  std::chrono::nanoseconds PTS{0};   // strictly increasing, from the source's monotonic clock
  bool Key = false;
  bool Closed = false;               // no data: the source has stopped on its own
};

// Receives the source's frames; called on the source's own thread, one frame at a time.
using FrameSink = std::function<void(Frame)>;

class Source {
 public:
  virtual ~Source() = default;
  // Stops capture and encoding; no frame reaches the sink once it returns. Idempotent.
  virtual void Close() = 0;
  // The next frame is a key frame, even if the screen does not change.
  virtual void ForceKeyframe() = 0;
};

class BitrateSetter {
 public:
  virtual ~BitrateSetter() = default;
  virtual void SetBitrate(int bitsPerSecond) = 0;
};

using SourcePtr = std::shared_ptr<Source>;
using NewSourceFunc = std::function<base::Result<SourcePtr>(const SourceConfig&, FrameSink)>;

// Whether the display and the encoder can be used on this machine.
bool Supported();
// Starts capturing the configured display and encoding it; the first frame is a key frame.
base::Result<SourcePtr> NewSource(const SourceConfig& config, FrameSink sink);

// The native entry points NewSource goes through (mmws_*); tests substitute them.
struct NativeOps {
  std::function<int()> supported;
  // Returns the running capture, or null with a message in err.
  std::function<void*(int fps, int maxWidth, int bitrate, uint64_t handle, char* err, int errSize)> start;
  std::function<void(void*)> forceKey;
  std::function<void(void*, int)> setBitrate;
  std::function<void(void*)> stop;
  // start of another display than the main one; absent: only the main one can be streamed.
  std::function<void*(const char* display, int fps, int maxWidth, int bitrate, uint64_t handle, char* err,
                      int errSize)>
      startOn;
  static NativeOps native();
};
bool Supported(const NativeOps& ops);
base::Result<SourcePtr> NewSource(const SourceConfig& config, FrameSink sink, const NativeOps& ops);

// The process-wide registry that lets native code refer to a frame sink by number. A handle
// looked up after it was deleted finds nothing.
uint64_t registerSink(FrameSink sink);
void unregisterSink(uint64_t handle);

}  // namespace webrtcstream
