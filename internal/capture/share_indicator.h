// The share frame follows whether any operator receives the screen (through the relay stream
// or WebRTC): shown while one does, gone within a poll interval after the last one stops.
// Asked rather than told: the streams end on many paths (a stop, a lock, access closed, a
// dropped connection), and a question every 100 ms while shown cannot miss one of them. They
// start on one (the screen goes out only once the log holds the viewing), which pokes the
// indicator; while hidden it asks once a second only, so an idle agent stays asleep.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "internal/base/clock.h"
#include "internal/base/sync.h"
#include "internal/platform/api/share_indicator.h"

namespace agent {

inline constexpr base::Duration kShareIndicatorPoll = std::chrono::milliseconds(100);
inline constexpr base::Duration kShareIndicatorIdlePoll = std::chrono::seconds(1);

struct ShareIndicatorOps {
  std::function<void()> show = mm_share_indicator_show;  // also asked again while shown: keeps it on top
  std::function<void()> hide = mm_share_indicator_hide;
};

class ShareIndicator {
 public:
  // `watched` tells whether an operator receives the screen now; `changed` hears each new
  // answer (the window's status line). Both are called on the indicator's task, which starts
  // here, and must outlive it.
  ShareIndicator(std::function<bool()> watched, std::function<void(bool)> changed, ShareIndicatorOps ops = {},
                 const base::Clock& clock = base::Clock::system());
  // stop()
  ~ShareIndicator();
  ShareIndicator(const ShareIndicator&) = delete;
  ShareIndicator& operator=(const ShareIndicator&) = delete;

  // Takes the frame away and ends the task; idempotent.
  void stop();
  // A viewer may have come: asked at once while the frame is hidden (nothing while shown).
  void poke();

 private:
  void run();

  const std::function<bool()> watched_;
  const std::function<void(bool)> changed_;
  const ShareIndicatorOps ops_;
  const base::Clock& clock_;
  std::atomic<bool> stopping_{false}, shown_{false};
  base::Signal wake_;
  base::TaskGroup task_;  // last: joined before the fields it reads go
};

}  // namespace agent
