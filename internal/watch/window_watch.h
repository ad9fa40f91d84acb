// The foreground-application watch: while an operator is connected, the feed tells the user
// which applications come to the front ("Открыл: …") and which have been closed
// ("Закрыл: …"). Names are short and friendly; the agent itself and system shell processes
// are never announced. ForegroundWatch runs the polls on a task of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"

namespace watch {

inline constexpr auto kWindowWatchEvery = std::chrono::milliseconds(1200);
inline constexpr int kFriendlyNameMax = 42;
inline constexpr int kTitleMax = 60;

// What is in front. On Linux the title and class stay empty, as on macOS: window titles
// carry document names, which must not reach the audit log.
struct ForegroundWindow {
  int64_t pid = 0;
  std::string executable;  // path or file name of the executable
  std::string appName;
  std::string bundleID;
  std::string title;
  std::string windowClass;
  bool found = false;
};

// The watch's platform operations; tests substitute them.
struct WindowWatchOps {
  std::function<ForegroundWindow()> getForegroundWindow;
  std::function<bool(int64_t pid)> isProcessAlive;
  std::function<int64_t()> ownPid;
};
// The native reader (X11 active window on Linux) and the kernel's liveness check.
WindowWatchOps nativeWindowWatchOps();
ForegroundWindow getForegroundWindow();
bool isProcessAlive(int64_t pid);
// The agent's own bundle identifier (empty where applications have none, as on Linux).
std::string_view ownBundleIdentifier();

// The name announced for an application, or "" when it must not be announced.
std::string friendlyAppName(int64_t pid, std::string_view executable, std::string_view appName,
                            std::string_view bundleID, std::string_view title, std::string_view windowClass,
                            int64_t ownPid, std::string_view ownBundle = ownBundleIdentifier());
// Trimmed; more than max code points become the first max (trailing white space trimmed)
// followed by "…".
std::string truncateRunes(std::string_view text, int max);
// What follows the last "/" or "\\" of the trimmed path.
std::string baseExecutableName(std::string_view path);

// The state of one running watch; used by its own thread only.
class WindowWatcher {
 public:
  using FeedSink = std::function<void(std::string text, std::string detail)>;
  WindowWatcher(WindowWatchOps ops, FeedSink feed);
  // One poll: announces closed applications, then the one in front if it changed.
  void step();

 private:
  WindowWatchOps ops_;
  FeedSink feed_;
  int64_t ownPid_;
  std::string lastName_;
  std::map<int64_t, std::string> open_;  // pid → friendly name last seen for it
};

// The running watch: one step at once, then one every 1.2 s on `clock`, until stopped. The
// feed is called on the watch's own thread, never with a lock of the watch held.
class ForegroundWatch {
 public:
  using FeedSink = WindowWatcher::FeedSink;
  ForegroundWatch(WindowWatchOps ops, FeedSink feed, const base::Clock& clock = base::Clock::system());
  // close(): the task is joined before the feed and the ops go.
  ~ForegroundWatch();
  ForegroundWatch(const ForegroundWatch&) = delete;
  ForegroundWatch& operator=(const ForegroundWatch&) = delete;

  // Starts the watch unless it runs already or the watch has been closed.
  void start() EXCLUDES(mu_);
  // Stops the running watch; returns once every watch started before the call has ended,
  // also when another stop got there first. Never from the feed: it waits for that thread.
  void stop() EXCLUDES(mu_);
  // Stops for good and joins the task: later starts do nothing. Never from the feed either.
  void close() EXCLUDES(mu_);

 private:
  void run(const base::Ctx& ctx);

  const WindowWatchOps ops_;
  const FeedSink feed_;
  const base::Clock& clock_;
  base::Mutex mu_;
  std::condition_variable endedCv_;
  base::CancelFunc cancel_ GUARDED_BY(mu_);  // the running watch's, empty when none runs
  uint64_t started_ GUARDED_BY(mu_) = 0;     // watches started so far
  uint64_t ended_ GUARDED_BY(mu_) = 0;       // of those, the ones that have ended (in order)
  bool closed_ GUARDED_BY(mu_) = false;
  // One thread: a watch started while the last one winds down waits its turn. Declared last:
  // joined before the fields its task uses go.
  base::TaskGroup tasks_{1};
};

}  // namespace watch
