// The pointer as the operators see it drawn over the picture: while someone watches a
// display, a "cursor" message each time the pointer moved (at most kCursorRate a second,
// nothing while it rests), with the shape's PNG when it changed since the last message to
// that viewer. The policy (CursorTracker) is pure; CursorFeed runs it on a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/capture/displays.h"
#include "internal/proto/msg.h"

namespace agent {

inline constexpr int kCursorRate = 30;
inline constexpr base::Duration kCursorInterval = std::chrono::microseconds(1'000'000 / kCursorRate);

// Where the pointer is (points, desktop coordinates) and its shape's number (0: not told).
struct CursorSample {
  double x = 0, y = 0;
  uint32_t shape = 0;
};

struct CursorShape {
  std::string png;
  int hotX = 0, hotY = 0;  // pixels from the image's top left
  uint32_t shape = 0;      // the number the image belongs to
};

struct CursorOps {
  std::function<std::optional<CursorSample>()> sample;  // none: unknown now
  std::function<std::optional<CursorShape>()> shape;    // none: cannot be had
  // mm_cursor_state, and mm_cursor_image encoded here.
  static CursorOps native();
};

// An operator watching: its relay peer id (empty when the relay gives none: the message then
// goes to every operator) and the display it watches (empty: the main one).
struct CursorViewer {
  std::string peer;
  std::string display;
  bool operator==(const CursorViewer&) const = default;
};

// The pointer as fractions of `d`: outside 0…1 when it is on another display.
std::pair<double, double> cursorFraction(const DisplayInfo& d, double x, double y);

// What one sample makes: a message to each viewer whose picture of the pointer is out of date
// (it moved, its shape changed, the viewer watches another display, or the viewer is new),
// with the shape's image when the viewer has not had this shape. The shape's image is asked for at most once a sample.
// Viewers no longer listed are forgotten: one that comes back gets the shape again.
class CursorTracker {
 public:
  std::vector<proto::Msg> update(const CursorSample& s, const std::vector<CursorViewer>& viewers,
                                 const std::vector<DisplayInfo>& displays,
                                 const std::function<std::optional<CursorShape>()>& shape);

 private:
  struct Sent {
    double x = 0, y = 0;
    std::string display;
    std::optional<uint32_t> shape;  // the last shape tried for this viewer, had or not
  };
  std::map<std::string, Sent> sent_;  // by peer key
};

// One per agent. For each relay connection: open() with the connection's writer, watch() when
// a stream may have started, close() when the connection ends. The task samples every
// kCursorInterval while anybody watches and ends when nobody does; watch() starts it again.
class CursorFeed {
 public:
  using Send = std::function<void(const proto::Msg&)>;
  // `viewers` tells who watches now, `displays` where they are; both are asked on the task,
  // with no lock of the feed held.
  CursorFeed(CursorOps ops, std::function<std::vector<DisplayInfo>()> displays,
             std::function<std::vector<CursorViewer>()> viewers, const base::Clock& clock = base::Clock::system());
  ~CursorFeed();  // close()
  CursorFeed(const CursorFeed&) = delete;
  CursorFeed& operator=(const CursorFeed&) = delete;

  void open(Send send) EXCLUDES(mu_);
  void watch() EXCLUDES(mu_);
  // Ends the task and joins it; nothing is sent after. Idempotent.
  void close() EXCLUDES(mu_);

 private:
  // The task: samples until nobody watches or close().
  void run(const Send& send);
  bool keepRunning() EXCLUDES(mu_);

  const CursorOps ops_;
  const std::function<std::vector<DisplayInfo>()> displays_;
  const std::function<std::vector<CursorViewer>()> viewers_;
  const base::Clock& clock_;
  base::Signal wake_;  // close()

  base::Mutex mu_;
  Send send_ GUARDED_BY(mu_);  // empty while no connection is open
  bool running_ GUARDED_BY(mu_) = false;
  bool watchAgain_ GUARDED_BY(mu_) = false;  // watch() since the task last looked
  bool closing_ GUARDED_BY(mu_) = false;
  std::shared_ptr<base::TaskGroup> tasks_ GUARDED_BY(mu_);  // the open connection's
};

}  // namespace agent
