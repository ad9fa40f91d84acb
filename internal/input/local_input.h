// Remote input gives way to the user: while the user moves their own mouse or presses their own
// keys, and for a second after, remote mouse and keyboard input is refused (what waits in the
// queue too, rather than run late), and what remote input holds pressed is let go of. Remote
// input never drives the support window either: a click, drag or scroll on it, or a key while
// it has the focus, is refused.
//
// The user's events are told from the agent's own by their echoes: on X11 every injecting
// client goes through one device, so the watch sees our own gestures as well. What the agent
// injected in the last half second (the points it moved to, how many key events it sent) is
// expected back and discarded.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/platform/api/local_input.h"
#include "internal/proto/msg.h"

namespace agent {

inline constexpr const char* kUserIsWorking = "пользователь сейчас работает мышью или клавиатурой";
inline constexpr const char* kSupportWindowIsUsers = "окно поддержки управляется только пользователем";

// Remote input waits this long after the user's last event.
inline constexpr base::Duration kLocalHoldOff = std::chrono::seconds(1);
// An injected event comes back from the watch within this long, or not at all.
inline constexpr base::Duration kEchoWindow = std::chrono::milliseconds(500);

struct LocalEvent {
  enum class Kind { kPointer, kKey };
  Kind kind = Kind::kPointer;
  double x = 0, y = 0;  // the pointer's new position, in points
};

// What the agent injected lately. Not thread-safe: its owner locks.
class EchoFilter {
 public:
  // The pointer was sent to (x, y).
  void moved(double x, double y, base::TimePoint at);
  // `events` key presses and releases were sent (modifiers included).
  void keyed(int events, base::TimePoint at);
  // Whether `e`, seen at `now`, is the echo of an injection; a key echo is used up by it.
  bool isEcho(const LocalEvent& e, base::TimePoint now);

 private:
  void expire(base::TimePoint now);

  struct Move {
    double x, y;
    base::TimePoint at;
  };
  struct Keys {
    int left;
    base::TimePoint at;
  };
  std::deque<Move> moves_;  // oldest first, at most kMaxMoves
  std::deque<Keys> keys_;   // oldest first
};

// What one input message will send back through the watch: the point the pointer goes to,
// and an upper bound of its key events. `displaySize` resolves fractions into points.
struct ExpectedEcho {
  std::optional<std::pair<double, double>> point;
  int keyEvents = 0;
};
ExpectedEcho expectedEcho(const proto::Msg& m, std::pair<double, double> displaySize);

struct RemoteInputGateOps {
  std::function<std::pair<double, double>()> displaySize;      // empty: the main display's
  std::function<std::pair<double, double>()> pointerLocation;  // empty: the native pointer's
  std::function<bool(double, double)> windowAt = mm_support_window_at;
  std::function<bool()> windowFocused = mm_support_window_focused;
  // Starts watching the user's input, `onEvent` called from the watch's thread; returns what
  // stops it (waiting until no call runs any more). Empty: no watch.
  using WatchFunc = std::function<std::function<void()>(std::function<void(const LocalEvent&)> onEvent)>;
  WatchFunc watch;

  // The native layer's: the main display, the pointer, the support window and the watch.
  static RemoteInputGateOps native();
};

class RemoteInputGate {
 public:
  // `releaseHeld` lets go of what remote input holds pressed when the user starts working; it
  // runs on a task of the gate, never with its lock held. Starts the watch.
  RemoteInputGate(RemoteInputGateOps ops, std::function<void()> releaseHeld,
                  const base::Clock& clock = base::Clock::system());
  // Stops the watch, then waits for a release still running.
  ~RemoteInputGate();
  RemoteInputGate(const RemoteInputGate&) = delete;
  RemoteInputGate& operator=(const RemoteInputGate&) = delete;

  struct Refusal {
    std::string text;
    bool firstOfSpell = false;  // the first refusal since the user started working this time
  };
  // Asked right before `m` is injected: why it may not run, or nothing (its echoes are then
  // expected from now on). Any thread.
  std::optional<Refusal> admit(const proto::Msg& m) EXCLUDES(mu_);
  // One event from the watch. Any thread.
  void onLocal(const LocalEvent& e) EXCLUDES(mu_);

 private:
  std::pair<double, double> displaySize() const;
  std::pair<double, double> pointer() const;
  bool onSupportWindow(const proto::Msg& m) const;

  const RemoteInputGateOps ops_;
  const std::function<void()> releaseHeld_;
  const base::Clock& clock_;

  base::Mutex mu_;
  EchoFilter echoes_ GUARDED_BY(mu_);
  std::optional<base::TimePoint> lastLocal_ GUARDED_BY(mu_);
  uint64_t spell_ GUARDED_BY(mu_) = 0;     // counts the spells of the user's input
  uint64_t refused_ GUARDED_BY(mu_) = 0;   // the last spell a refusal was given in

  base::TaskGroup releases_{1};
  std::function<void()> stopWatch_;  // set once in the constructor; last to start, first to stop
};

}  // namespace agent
