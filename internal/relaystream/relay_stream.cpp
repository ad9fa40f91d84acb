#include "internal/relaystream/relay_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "internal/base/text.h"
#include "internal/proto/frame.h"

namespace relaystream {

using agent::DeltaFrame;
using agent::JpegCapture;

namespace {

constexpr int kSharpMinWidth = 1280;
constexpr int kSharpWidth = 1920;

// What a task remembers of the frames it sent, reset with every new configuration and while
// sharing is off.
struct StreamState {
  bool forceFull = true;       // the next delta capture must be a whole frame
  bool sharpDone = false;      // a sharp refresh was attempted since the last change frame
  bool wasDownscaled = false;  // the last change frame was a motion frame
  base::TimePoint lastChangeAt{};
  base::TimePoint lastSentAt{};
  uint64_t lastHash = 0;  // of the last whole JPEG sent by the whole-JPEG strategy
};

// A refresh is owed after 220 ms without change when the last change frame was below what
// the viewer could get: lower quality or width (only at 1280 and up: smaller streams are
// deliberately small), or a motion frame, which always owes one whatever the width.
bool sharpDue(const StreamState& st, const StreamConfig& cfg, base::TimePoint now) {
  if (st.sharpDone || st.lastChangeAt == base::TimePoint{} || now - st.lastChangeAt < kSharpDelay) {
    return false;
  }
  if (st.wasDownscaled) return true;
  return cfg.maxWidth >= kSharpMinWidth && (cfg.quality < kStreamSharpQuality || cfg.maxWidth < kSharpWidth);
}

// A stream below 1280 is refreshed at its own width, so the viewer's frame size stays.
int sharpWidth(const StreamConfig& cfg) {
  return cfg.maxWidth < kSharpMinWidth ? cfg.maxWidth : std::max(cfg.maxWidth, kSharpWidth);
}

uint16_t u16(int v) { return static_cast<uint16_t>(std::clamp(v, 0, 65535)); }

}  // namespace

Captures Captures::of(agent::ScreenCapturer& capturer) {
  return {
      [&capturer](int w, int q, bool patch, bool full) { return capturer.captureDelta(w, q, patch, full); },
      [&capturer](int w, int q, bool patch) { return capturer.captureSharp(w, q, patch); },
      [&capturer](int w, int q) { return capturer.captureFast(w, q); },
      [&capturer](const std::string& display) { return capturer.selectDisplay(display); },
  };
}

// ---- the task: pacing in run(), the captures in one of the two strategies

class RelayStream::Task {
 public:
  Task(RelayStream& stream, base::Ctx ctx, FrameSink sink, StreamConfig cfg, std::shared_ptr<TaskLink> link)
      : stream_(stream),
        captures_(stream.captures_),
        clock_(*stream.env_.clock),
        ctx_(std::move(ctx)),
        sink_(std::move(sink)),
        link_(std::move(link)),
        cfg_(cfg) {}

  // Until cancelled or a write fails (the session loop notices the broken connection itself).
  void run();

 private:
  // Takes a queued configuration, starting over with it; false when none is queued.
  bool adopt();
  // Shows nothing for kSharingOffPoll (or until a new configuration), then starts over with a
  // whole frame; false when cancelled.
  bool pause();
  // At most two frames unacknowledged, once the viewer has acknowledged anything at all.
  bool throttled() const;
  // While throttled, waits up to kStreamAckWait (a silent viewer's pace); false when cancelled.
  bool awaitAcknowledgements();
  // One capture of the dirty tracker's strategy and of the whole-JPEG one; false when the
  // task must end.
  bool deltaPass();
  bool jpegPass();
  bool write(uint16_t logicalW, uint16_t logicalH, uint16_t w, uint16_t h, uint16_t frameW, uint16_t frameH,
             uint16_t x, uint16_t y, bool patch, std::string_view jpeg);
  bool writeDelta(const DeltaFrame& f) {
    return write(f.logicalW, f.logicalH, f.w, f.h, f.frameW, f.frameH, f.x, f.y, f.patch, f.jpeg);
  }
  bool writeJpeg(const JpegCapture& j) {
    return write(u16(j.logicalW), u16(j.logicalH), j.width, j.height, 0, 0, 0, 0, false, j.jpeg);
  }

  RelayStream& stream_;
  const Captures& captures_;
  const base::Clock& clock_;
  const base::Ctx ctx_;
  const FrameSink sink_;
  const std::shared_ptr<TaskLink> link_;
  StreamConfig cfg_;
  StreamState st_;
  uint32_t seq_ = 0;  // of the last frame sent; the first one carries 1
};

void RelayStream::Task::run() {
  const base::CancelCallback wakeOnCancel = ctx_->onDone([link = link_] { link->wake.notify(); });
  const auto pass = captures_.delta ? &Task::deltaPass : &Task::jpegPass;
  bool started = false;  // the start line is in the audit log

  for (;;) {
    if (ctx_->done()) return;
    adopt();
    const base::Duration interval = std::chrono::nanoseconds(1'000'000'000 / std::max(cfg_.fps, 1));

    if (!stream_.env_.screenEnabled()) {
      if (!pause()) return;
      continue;
    }
    if (!awaitAcknowledgements()) return;

    const base::TimePoint frameStart = clock_.now();
    // Nothing is shown that the audit log has not recorded: the stream's start line, then the
    // owner's viewing line. While the log fails, the task looks again after each pause.
    if (!started) {
      started = stream_.env_.audit(fmt::format("stream: запуск Потока (fps={}, maxWidth={}, quality={}, patch={})",
                                               cfg_.fps, cfg_.maxWidth, cfg_.quality, cfg_.supportPatch));
    }
    if (!started || !stream_.screenViewed_("stream: быстрый поток экрана")) {
      if (!pause()) return;
      continue;
    }
    if (!(this->*pass)()) return;

    // Pacing from the start of the capture: capture and encoding count against the interval.
    const base::TimePoint until = frameStart + interval;
    while (!ctx_->done() && clock_.now() < until) {
      if (adopt()) break;
      link_->wake.waitUntil(until, clock_);
    }
  }
}

bool RelayStream::Task::pause() {
  const base::TimePoint until = clock_.now() + kSharingOffPoll;
  while (!ctx_->done() && link_->configs.size() == 0 && clock_.now() < until) link_->wake.waitUntil(until, clock_);
  if (ctx_->done()) return false;
  adopt();
  st_ = StreamState{};
  return true;
}

bool RelayStream::Task::adopt() {
  auto next = link_->configs.tryPop();
  if (!next) return false;
  cfg_ = *next;
  st_ = StreamState{};
  return true;
}

bool RelayStream::Task::throttled() const {
  const uint32_t acked = link_->lastAckedSeq.load();
  return link_->hasReceivedAnyAck.load() && acked < seq_ && seq_ - acked >= 2;
}

bool RelayStream::Task::awaitAcknowledgements() {
  if (!throttled()) return true;
  const base::TimePoint until = clock_.now() + kStreamAckWait;
  while (throttled() && clock_.now() < until) {
    if (ctx_->done()) return false;
    if (adopt()) continue;
    link_->wake.waitUntil(until, clock_);
  }
  return !ctx_->done();
}

bool RelayStream::Task::write(uint16_t logicalW, uint16_t logicalH, uint16_t w, uint16_t h, uint16_t frameW,
                              uint16_t frameH, uint16_t x, uint16_t y, bool patch, std::string_view jpeg) {
  ++seq_;
  return sink_.write(proto::EncodeBinaryFrame(logicalW, logicalH, w, h, frameW, frameH, x, y, patch, seq_,
                                                     jpeg))
      .has_value();
}

// The tracker's frames as it decides them, then one sharp refresh once the screen is still.
bool RelayStream::Task::deltaPass() {
  auto r = captures_.delta(cfg_.maxWidth, cfg_.quality, cfg_.supportPatch, st_.forceFull);
  if (ctx_->done()) return false;
  if (r && r->ok && !r->jpeg.empty()) {
    if (!writeDelta(*r)) return false;
    st_.lastChangeAt = st_.lastSentAt = clock_.now();
    st_.sharpDone = false;
    st_.wasDownscaled = r->downscaled;
    st_.forceFull = false;
  } else if (r && !r->ok && sharpDue(st_, cfg_, clock_.now())) {
    // Without a sharp capture, a whole frame at the stream's own width: another width would
    // reset the tracker and make the next still frame look new.
    auto s = captures_.sharp ? captures_.sharp(sharpWidth(cfg_), kStreamSharpQuality, cfg_.supportPatch)
                             : captures_.delta(cfg_.maxWidth, kStreamSharpQuality, cfg_.supportPatch, true);
    if (ctx_->done()) return false;
    if (s && s->ok && !s->jpeg.empty()) {
      if (!writeDelta(*s)) return false;
      st_.lastSentAt = clock_.now();
    }
    st_.sharpDone = true;
    st_.wasDownscaled = false;
  }
  return true;
}

// Whole JPEGs, sent when they differ from the last one; a sharp one once the screen is still.
bool RelayStream::Task::jpegPass() {
  auto j = captures_.jpeg(cfg_.maxWidth, cfg_.quality);
  if (ctx_->done()) return false;
  if (!j || j->jpeg.empty()) return true;
  const uint64_t hash = base::fnv1a64(j->jpeg);
  if (hash != st_.lastHash || st_.lastSentAt == base::TimePoint{}) {
    if (!writeJpeg(*j)) return false;
    st_.lastChangeAt = st_.lastSentAt = clock_.now();
    st_.sharpDone = false;
    st_.lastHash = hash;
  } else if (sharpDue(st_, cfg_, clock_.now())) {
    auto s = captures_.jpeg(sharpWidth(cfg_), kStreamSharpQuality);
    if (ctx_->done()) return false;
    if (s && !s->jpeg.empty() && base::fnv1a64(s->jpeg) != st_.lastHash) {
      if (!writeJpeg(*s)) return false;
      st_.lastSentAt = clock_.now();
    }
    st_.sharpDone = true;
  }
  return true;
}

// ---- registration

RelayStream::RelayStream(proto::SessionEnv env, std::function<bool(std::string)> screenViewed, Captures captures)
    : env_(std::move(env)), screenViewed_(std::move(screenViewed)), captures_(std::move(captures)) {}

RelayStream::~RelayStream() { shutdown(); }

StreamConfig RelayStream::effectiveConfigLocked() const {
  StreamConfig cfg = config_;
  cfg.supportPatch = !peerPatch_.empty() &&
                     std::all_of(peerPatch_.begin(), peerPatch_.end(), [](const auto& p) { return p.second; });
  return cfg;
}

std::shared_ptr<RelayStream::TaskLink> RelayStream::offerLocked(const StreamConfig& cfg) {
  auto& queue = running_->link->configs;
  if (!queue.tryPush(cfg)) {
    (void)queue.tryPop();
    (void)queue.tryPush(cfg);
  }
  running_->offered = cfg;
  return running_->link;
}

base::Status RelayStream::startOrUpdate(FrameSink sink, const std::string& peer, int fps, int maxWidth, int quality,
                                        bool supportPatch, const std::string& display) {
  if (captures_.select) {
    if (auto st = captures_.select(display); !st) return st;
  }
  std::shared_ptr<TaskLink> wake;
  {
    base::MutexLock g(mu_);
    if (closed_) return {};
    peerPatch_[peer] = supportPatch;
    config_ = StreamConfig{fps, maxWidth, quality, supportPatch};
    const StreamConfig cfg = effectiveConfigLocked();
    if (running_) {
      wake = offerLocked(cfg);
    } else {
      // Not derived from the relay session: only a stop or the task's own exit ends it.
      // (Not a structured binding: older clang cannot capture those in the lambda below.)
      std::pair<base::Ctx, base::CancelFunc> task = base::Context::withCancel(base::Context::background());
      base::Ctx ctx = std::move(task.first);
      auto link = std::make_shared<TaskLink>();
      running_ = Running{std::move(task.second), link, sink, cfg};
      // Spawned under mu_, so a shutdown (which joins the tasks) either sees this
      // registration and cancels it or comes first and refuses it.
      if (!tasks_.spawn([this, ctx, sink = std::move(sink), cfg, link] {
            Task(*this, ctx, sink, cfg, link).run();
            taskEnded(link);
          })) {
        running_.reset();
      }
    }
  }
  if (wake) wake->wake.notify();
  return {};
}

void RelayStream::stopForPeer(const std::string& peer) {
  std::optional<Running> ended;
  std::shared_ptr<TaskLink> wake;
  {
    base::MutexLock g(mu_);
    peerPatch_.erase(peer);
    if (peerPatch_.empty()) {
      ended = std::exchange(running_, std::nullopt);
    } else if (running_) {
      // The viewers left may all draw patches now.
      const StreamConfig cfg = effectiveConfigLocked();
      if (cfg != running_->offered) wake = offerLocked(cfg);
    }
  }
  if (wake) wake->wake.notify();
  if (ended) ended->cancel();
}

void RelayStream::stop() { stopAll(false); }

void RelayStream::shutdown() { stopAll(true); }

void RelayStream::stopAll(bool closing) {
  std::optional<Running> ended;
  {
    base::MutexLock g(mu_);
    ended = std::exchange(running_, std::nullopt);
    peerPatch_.clear();
    if (closing) closed_ = true;
  }
  if (ended) ended->cancel();
  if (closing) {
    // The task uses its owner's functions until it returns: wait for it. Its sink is closed
    // first (the connection is about to be anyway), so a write stuck on a stalled peer ends at once.
    if (ended) ended->sink.close();
    tasks_.join();
  }
}

void RelayStream::taskEnded(const std::shared_ptr<TaskLink>& link) {
  std::optional<Running> ended;  // let go of outside the lock
  base::MutexLock g(mu_);
  if (running_ && running_->link == link) ended = std::exchange(running_, std::nullopt);
}

bool RelayStream::watched() {
  base::MutexLock g(mu_);
  return running_.has_value();
}

std::vector<std::string> RelayStream::watchers() {
  base::MutexLock g(mu_);
  std::vector<std::string> out;
  if (running_) {
    for (const auto& [peer, patch] : peerPatch_) out.push_back(peer);
  }
  return out;
}

void RelayStream::onFrameAck(uint32_t seq) {
  if (seq == 0) return;
  std::shared_ptr<TaskLink> link;
  {
    base::MutexLock g(mu_);
    if (running_) link = running_->link;
  }
  if (!link) return;
  uint32_t cur = link->lastAckedSeq.load();
  while (cur < seq && !link->lastAckedSeq.compare_exchange_weak(cur, seq)) {
  }
  link->hasReceivedAnyAck.store(true);
  link->wake.notify();
}

}  // namespace relaystream
