// The relay screen stream's configuration and timings.
#pragma once

#include <chrono>

#include "internal/base/clock.h"

namespace agent {

// What the watching operators asked for, already clamped by the session loop.
struct StreamConfig {
  int fps = 15;               // 1–24
  int maxWidth = 1920;        // 480–1920
  int quality = 68;           // 30–95
  bool supportPatch = false;  // the viewer draws "MMF2" patches
  bool operator==(const StreamConfig&) const = default;
};

inline constexpr base::Duration kStreamAckWait = std::chrono::milliseconds(900);  // a silent viewer's pace
inline constexpr base::Duration kSharpDelay =
    std::chrono::milliseconds(220);  // stillness before a sharp refresh
inline constexpr base::Duration kSharingOffPoll = std::chrono::milliseconds(100);
inline constexpr int kStreamSharpQuality = 92;

}  // namespace agent
