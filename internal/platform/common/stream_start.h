// Starting the system's screen stream when the screen-recording permission may be in doubt.
// On macOS 15 and later the first start after a grant (or after the system's periodic
// confirmation) can fail once as "declined by the user" although the user allows it; a second
// start then works. So a declined start is tried once more, after a short pause, before the
// user is told; any other failure is reported at once. Never prompts: asking belongs to the
// user's own action in the window.
#pragma once

#include <chrono>
#include <functional>

namespace platform {

enum class StreamStart { kStarted, kDeclined, kFailed };

inline constexpr std::chrono::milliseconds kDeclinedRetryPause{500};
// What the operator reads when the stream stays declined.
inline constexpr const char* kScreenRecordingDeclined =
    "запись экрана не разрешена: пользователь должен разрешить её в Системных настройках "
    "(Конфиденциальность и безопасность → Запись экрана)";

// Runs `start`, and once more after `pause(kDeclinedRetryPause)` when it was declined; the
// last outcome. `pause` answers false when the start should be given up (the stream is being
// stopped meanwhile): the declined outcome is then returned without a second try.
StreamStart startRetryingDeclined(const std::function<StreamStart()>& start,
                                  const std::function<bool(std::chrono::milliseconds)>& pause);

}  // namespace platform
