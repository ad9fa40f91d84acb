// The relay screen stream: one task for every operator watching through the relay, paced to
// the requested frame rate and to the viewers' acknowledgements, sending whole frames, patches
// or motion frames as the dirty tracker decides and one sharp refresh once the screen is still.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/sync.h"
#include "internal/capture/screen.h"
#include "internal/proto/session_env.h"

namespace relaystream {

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

// The captures the stream makes. With `delta` the stream sends what the dirty tracker decides
// (`sharp` re-encodes the still picture; without it a whole frame at the stream's width is
// captured again); without `delta`, whole JPEGs from `jpeg`, sent when they differ.
struct Captures {
  // (maxWidth, quality, supportPatch, forceFull)
  std::function<base::Result<agent::DeltaFrame>(int, int, bool, bool)> delta;
  // (maxWidth, quality, supportPatch)
  std::function<base::Result<agent::DeltaFrame>(int, int, bool)> sharp;
  // (maxWidth, quality)
  std::function<base::Result<agent::JpegCapture>(int, int)> jpeg;
  // Which display the captures above show from now on (empty: the main one); the next delta
  // is then a whole frame. Absent: always the main display.
  std::function<base::Status(const std::string& display)> select;

  // Those of `capturer`, which must outlive the stream.
  static Captures of(agent::ScreenCapturer& capturer);
};

// Where a task's frames go: one binary relay message each, and a way to end a write stuck on a
// stalled peer (at shutdown; the connection is about to close anyway).
struct FrameSink {
  std::function<base::Status(std::string_view frame)> write;
  std::function<void()> close;
};

class RelayStream {
 public:
  // `env` gives the audit log, the user's consent to screen viewing and the clock;
  // `screenViewed` is called before every capture (the owner announces the first one) and
  // answers whether the viewing is recorded: nothing is captured until it is.
  RelayStream(proto::SessionEnv env, std::function<bool(std::string detail)> screenViewed, Captures captures);
  ~RelayStream();  // shutdown()
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  // `peer` (the operator's key) watches with these values: starts the task writing to `sink`, or
  // hands the running one the new configuration (latest wins). Patches only when every
  // watching peer draws them. Refused after shutdown(). The stream shows `display` (empty:
  // the main one) from its next frame on, for every watching peer; an unknown display is
  // refused and changes nothing.
  base::Status startOrUpdate(FrameSink sink, const std::string& peer, int fps, int maxWidth, int quality,
                             bool supportPatch, const std::string& display = {}) EXCLUDES(mu_);
  // `peer` stops watching; the task ends with the last one.
  void stopForPeer(const std::string& peer) EXCLUDES(mu_);
  // Every peer stops watching; the task is cancelled and ends on its own.
  void stop();
  // As stop(), then closes the task's sink and waits for the task; nothing starts after.
  void shutdown();
  // The viewer has drawn frame `seq` (0 is ignored).
  void onFrameAck(uint32_t seq) EXCLUDES(mu_);
  // Whether a task streams to watching operators now.
  bool watched() EXCLUDES(mu_);
  // The keys of the peers a task streams to now.
  std::vector<std::string> watchers() EXCLUDES(mu_);

 private:
  // What the stop path and the running task share; created for each task.
  struct TaskLink {
    base::BoundedQueue<StreamConfig> configs{1};  // the next configuration, latest wins
    base::Signal wake;                            // a configuration, an acknowledgement, cancellation
    std::atomic<uint32_t> lastAckedSeq{0};
    std::atomic<bool> hasReceivedAnyAck{false};
  };
  // The running task's registration, dropped as a whole when it ends or is stopped.
  struct Running {
    base::CancelFunc cancel;
    std::shared_ptr<TaskLink> link;  // tells this task apart from a later one
    FrameSink sink;
    StreamConfig offered;  // what the task was last given
  };
  class Task;

  // The latest start's values, with patches only when every watching peer draws them.
  StreamConfig effectiveConfigLocked() const REQUIRES(mu_);
  // Queues cfg for the running task (replacing one still queued); returns its link to wake.
  std::shared_ptr<TaskLink> offerLocked(const StreamConfig& cfg) REQUIRES(mu_);
  void stopAll(bool closing) EXCLUDES(mu_);
  // The task's exit: unregisters, unless a newer task has taken the place meanwhile.
  void taskEnded(const std::shared_ptr<TaskLink>& link) EXCLUDES(mu_);

  const proto::SessionEnv env_;
  const std::function<bool(std::string)> screenViewed_;
  const Captures captures_;

  base::Mutex mu_;
  std::map<std::string, bool> peerPatch_ GUARDED_BY(mu_);  // watching peer key → draws patches
  StreamConfig config_ GUARDED_BY(mu_);                    // the latest start's values
  std::optional<Running> running_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;  // shut down: no new task
  // The task's thread; declared last, so it is joined before the fields it uses go.
  base::TaskGroup tasks_;
};

}  // namespace relaystream
