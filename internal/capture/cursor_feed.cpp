#include "internal/capture/cursor_feed.h"

#include <algorithm>
#include <cstdlib>

#include "internal/capture/png.h"
#include "internal/platform/api/cursor.h"

namespace agent {

CursorOps CursorOps::native() {
  return {.sample = []() -> std::optional<CursorSample> {
            CursorSample s;
            if (mm_cursor_state(&s.x, &s.y, &s.shape) != 0) return std::nullopt;
            return s;
          },
          .shape = []() -> std::optional<CursorShape> {
            uint8_t* rgba = nullptr;
            int32_t w = 0, h = 0, hotX = 0, hotY = 0;
            uint32_t shape = 0;
            if (mm_cursor_image(&rgba, &w, &h, &hotX, &hotY, &shape) != 0) return std::nullopt;
            CursorShape out{encodePNG(rgba, w, h), hotX, hotY, shape};
            std::free(rgba);
            if (out.png.empty()) return std::nullopt;
            return out;
          }};
}

std::pair<double, double> cursorFraction(const DisplayInfo& d, double x, double y) {
  return {d.width > 0 ? (x - d.x) / d.width : 0, d.height > 0 ? (y - d.y) / d.height : 0};
}

std::vector<proto::Msg> CursorTracker::update(const CursorSample& s, const std::vector<CursorViewer>& viewers,
                                              const std::vector<DisplayInfo>& displays,
                                              const std::function<std::optional<CursorShape>()>& shape) {
  std::erase_if(sent_, [&](const auto& entry) {
    return std::none_of(viewers.begin(), viewers.end(), [&](const CursorViewer& v) { return v.peer == entry.first; });
  });
  std::optional<CursorShape> image;
  bool asked = false;
  std::vector<proto::Msg> out;
  for (const CursorViewer& v : viewers) {
    auto d = findDisplay(displays, v.display);
    if (!d) continue;  // the display went away: its stream says so
    const bool fresh = !sent_.contains(v.peer);
    Sent& last = sent_[v.peer];
    const bool moved = fresh || last.x != s.x || last.y != s.y || last.display != d->id;
    // A shape that cannot be told (0) is never asked for: on such a platform only the
    // position travels.
    const bool newShape = s.shape != 0 && last.shape != s.shape;
    if (!moved && !newShape) continue;
    proto::Msg m;
    m.type = "cursor";
    m.peerId = v.peer;
    std::tie(m.x, m.y) = cursorFraction(*d, s.x, s.y);
    m.info["display"] = d->id;
    if (newShape) {
      if (!asked) {
        image = shape ? shape() : std::nullopt;
        asked = true;
      }
      // Tried once per shape: a shape whose image fails is not asked for again every sample.
      last.shape = image ? image->shape : s.shape;
      if (image) {
        m.data = image->png;
        m.info["hotX"] = image->hotX;
        m.info["hotY"] = image->hotY;
      }
    }
    last.x = s.x;
    last.y = s.y;
    last.display = d->id;
    out.push_back(std::move(m));
  }
  return out;
}

CursorFeed::CursorFeed(CursorOps ops, std::function<std::vector<DisplayInfo>()> displays,
                       std::function<std::vector<CursorViewer>()> viewers, const base::Clock& clock)
    : ops_(std::move(ops)), displays_(std::move(displays)), viewers_(std::move(viewers)), clock_(clock) {}

CursorFeed::~CursorFeed() { close(); }

void CursorFeed::open(Send send) {
  base::MutexLock g(mu_);
  send_ = std::move(send);
  tasks_ = std::make_shared<base::TaskGroup>(1);
  closing_ = false;
  running_ = false;
  watchAgain_ = false;
}

void CursorFeed::watch() {
  std::shared_ptr<base::TaskGroup> tasks;
  Send send;
  {
    base::MutexLock g(mu_);
    if (!send_ || closing_) return;
    watchAgain_ = true;
    if (running_) return;  // it sees the new viewer on its next sample
    running_ = true;
    tasks = tasks_;
    send = send_;
  }
  // A close() meanwhile either joins this task or makes the spawn fail; both are fine.
  tasks->spawn([this, send = std::move(send)] { run(send); });
}

void CursorFeed::close() {
  std::shared_ptr<base::TaskGroup> tasks;
  {
    base::MutexLock g(mu_);
    closing_ = true;
    send_ = nullptr;
    tasks = std::move(tasks_);
  }
  wake_.notify();
  if (tasks) tasks->join();
  base::MutexLock g(mu_);
  running_ = false;
}

bool CursorFeed::keepRunning() {
  base::MutexLock g(mu_);
  if (closing_) running_ = false;
  return !closing_;
}

void CursorFeed::run(const Send& send) {
  CursorTracker tracker;
  while (keepRunning()) {
    const std::vector<CursorViewer> viewers = viewers_();
    if (viewers.empty()) {
      // Nobody watches: the task ends, unless a watch() came since it last looked.
      base::MutexLock g(mu_);
      if (closing_ || !std::exchange(watchAgain_, false)) {
        running_ = false;
        return;
      }
      continue;  // asked again at once: the viewer may have come after the question
    }
    if (auto s = ops_.sample()) {
      for (const proto::Msg& m : tracker.update(*s, viewers, displays_(), ops_.shape)) send(m);
    }
    wake_.waitFor(kCursorInterval, clock_);
  }
}

}  // namespace agent
