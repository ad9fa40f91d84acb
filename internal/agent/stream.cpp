// The relay screen stream: one task for every operator watching through the relay, paced to
// the requested frame rate and to the viewers' acknowledgements, sending whole frames, patches
// or motion frames as the dirty tracker decides and one sharp refresh once the screen is still.
#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/capture/screen.h"
#include "internal/proto/frame.h"
#include "internal/base/text.h"

namespace agent {

namespace {

constexpr int kSharpMinWidth = 1280;
constexpr int kSharpWidth = 1920;

// Local state of one stream task, reset with every new configuration and while sharing is off.
struct StreamState {
  bool forceFull = true;       // the next delta capture must be a whole frame
  bool sharpDone = false;      // a sharp refresh was attempted since the last change frame
  bool wasDownscaled = false;  // the last change frame was a motion frame
  base::TimePoint lastChangeAt{};
  base::TimePoint lastSentAt{};
  uint64_t lastHash = 0;  // of the last whole JPEG sent on the whole-JPEG path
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

}  // namespace

// ---- registration

void Agent::resetFrameAckLocked() {
  lastAckedSeq_.store(0);
  hasReceivedAnyAck_.store(false);
  (void)ackCh_.tryTake();
}

StreamConfig Agent::effectiveStreamConfigLocked() const {
  StreamConfig cfg = streamCfg_;
  cfg.supportPatch =
      !streamPeerPatch_.empty() &&
      std::all_of(streamPeerPatch_.begin(), streamPeerPatch_.end(), [](const auto& p) { return p.second; });
  return cfg;
}

// Latest wins: a configuration still queued is replaced.
std::shared_ptr<base::Signal> Agent::offerStreamConfigLocked(const StreamConfig& cfg) {
  if (!streamCfgCh_->tryPush(cfg)) {
    (void)streamCfgCh_->tryPop();
    (void)streamCfgCh_->tryPush(cfg);
  }
  streamOffered_ = cfg;
  return streamWake_;
}

void Agent::startOrUpdateStreamForPeer(const std::shared_ptr<ws::Conn>& conn, const std::string& peer,
                                       int fps, int maxWidth, int quality, bool supportPatch) {
  std::shared_ptr<base::Signal> wake;
  {
    std::lock_guard g(streamMu_);
    if (streamClosed_) return;
    const std::string key = peerKey(peer);
    mjpegPeers_.insert(key);
    streamPeerPatch_[key] = supportPatch;
    streamCfg_ = StreamConfig{fps, maxWidth, quality, supportPatch};
    const StreamConfig cfg = effectiveStreamConfigLocked();
    if (streamRunning_ && streamCfgCh_) {
      wake = offerStreamConfigLocked(cfg);
    } else {
      // Not derived from the relay session: only a stop or the task's own exit ends it.
      // (Not a structured binding: older clang cannot capture those in the lambda below.)
      std::pair<base::Ctx, base::CancelFunc> task = base::Context::withCancel(base::Context::background());
      base::Ctx ctx = std::move(task.first);
      auto queue = std::make_shared<base::BoundedQueue<StreamConfig>>(1);
      auto taskWake = std::make_shared<base::Signal>();
      streamCancel_ = std::move(task.second);
      streamCfgCh_ = queue;
      streamRunning_ = true;
      streamWake_ = taskWake;
      streamConn_ = conn;
      streamOffered_ = cfg;
      resetFrameAckLocked();
      // Spawned under streamMu_, so a shutdown (which joins the tasks) either sees this
      // registration and cancels it or comes first and refuses it.
      if (!streamTasks_.spawn(
              [this, ctx, conn, cfg, queue, taskWake] { streamLoop(ctx, conn, cfg, queue, taskWake); })) {
        streamCancel_ = nullptr;
        streamCfgCh_.reset();
        streamRunning_ = false;
        streamWake_.reset();
        streamConn_.reset();
      }
    }
  }
  if (wake) wake->notify();
}

void Agent::stopStreamForPeer(const std::string& peer) {
  base::CancelFunc cancel;
  std::shared_ptr<base::Signal> wake;
  {
    std::lock_guard g(streamMu_);
    const std::string key = peerKey(peer);
    mjpegPeers_.erase(key);
    streamPeerPatch_.erase(key);
    if (mjpegPeers_.empty()) {
      cancel = std::exchange(streamCancel_, nullptr);
      streamCfgCh_.reset();
      streamRunning_ = false;
      streamWake_.reset();
      streamConn_.reset();
      resetFrameAckLocked();
    } else if (streamRunning_ && streamCfgCh_) {
      // The viewers left may all draw patches now.
      const StreamConfig cfg = effectiveStreamConfigLocked();
      if (cfg != streamOffered_) wake = offerStreamConfigLocked(cfg);
    }
  }
  if (wake) wake->notify();
  if (cancel) cancel();
}

void Agent::stopStream() {
  const bool shuttingDown = isClosing();
  base::CancelFunc cancel;
  std::shared_ptr<ws::Conn> conn;
  {
    std::lock_guard g(streamMu_);
    cancel = std::exchange(streamCancel_, nullptr);
    streamCfgCh_.reset();
    streamRunning_ = false;
    streamWake_.reset();
    conn = std::exchange(streamConn_, nullptr);
    mjpegPeers_.clear();
    streamPeerPatch_.clear();
    resetFrameAckLocked();
    if (shuttingDown) streamClosed_ = true;
  }
  if (cancel) cancel();
  if (shuttingDown) {
    // The task uses the agent until it returns: wait for it. Its connection is closed first
    // (it is about to be anyway), so a write stuck on a stalled peer ends at once.
    if (conn) conn->Close();
    streamTasks_.join();
  }
}

void Agent::onFrameAck(uint32_t seq) {
  if (seq == 0) return;
  uint32_t cur = lastAckedSeq_.load();
  while (cur < seq && !lastAckedSeq_.compare_exchange_weak(cur, seq)) {
  }
  hasReceivedAnyAck_.store(true);
  std::shared_ptr<base::Signal> wake;
  {
    std::lock_guard g(streamMu_);
    wake = streamWake_;
  }
  if (wake) wake->notify();
}

void Agent::logScreenView(std::string detail) {
  bool first = false;
  {
    std::lock_guard g(mu_);
    if (lastScreenFeed_ == WallTime{}) {
      lastScreenFeed_ = std::chrono::system_clock::now();
      first = true;
    }
  }
  if (first) AddFeedDetailed("Специалист просматривает экран", std::move(detail));
}

// ---- the task

void Agent::streamLoop(const base::Ctx& ctx, const std::shared_ptr<ws::Conn>& conn, StreamConfig cfg,
                       const std::shared_ptr<base::BoundedQueue<StreamConfig>>& queue,
                       const std::shared_ptr<base::Signal>& wake) {
  Audit("stream: запуск Потока (fps={}, maxWidth={}, quality={}, patch={})", cfg.fps, cfg.maxWidth,
        cfg.quality, cfg.supportPatch);
  // On every way out: unregister, unless a newer task has taken the place meanwhile.
  struct Unregister {
    Agent* a;
    const std::shared_ptr<base::BoundedQueue<StreamConfig>>& queue;
    ~Unregister() {
      std::lock_guard g(a->streamMu_);
      if (a->streamCfgCh_ != queue) return;
      a->streamCancel_ = nullptr;
      a->streamCfgCh_.reset();
      a->streamRunning_ = false;
      a->streamWake_.reset();
      a->streamConn_.reset();
    }
  } unregister{this, queue};
  const base::CancelCallback wakeOnCancel = ctx->onDone([wake] { wake->notify(); });

  const base::Clock& clock = *timings_.clock;
  uint32_t seq = 0;  // of the last frame sent; the first one carries 1
  StreamState st;
  auto adopt = [&] {
    auto next = queue->tryPop();
    if (!next) return false;
    cfg = *next;
    st = StreamState{};
    return true;
  };
  auto write = [&](uint16_t logicalW, uint16_t logicalH, uint16_t w, uint16_t h, uint16_t frameW,
                   uint16_t frameH, uint16_t x, uint16_t y, bool patch, std::string_view jpeg) {
    ++seq;
    return writeWSBinary(*conn, proto::EncodeBinaryFrame(logicalW, logicalH, w, h, frameW, frameH, x, y,
                                                         patch, seq, jpeg))
        .has_value();
  };
  auto writeDelta = [&](const DeltaFrame& f) {
    return write(f.logicalW, f.logicalH, f.w, f.h, f.frameW, f.frameH, f.x, f.y, f.patch, f.jpeg);
  };
  auto writeJpeg = [&](const JpegCapture& j) {
    return write(static_cast<uint16_t>(std::clamp(j.logicalW, 0, 65535)),
                 static_cast<uint16_t>(std::clamp(j.logicalH, 0, 65535)), j.width, j.height, 0, 0, 0, 0,
                 false, j.jpeg);
  };
  // At most two frames unacknowledged, once the viewer has acknowledged anything at all.
  auto throttled = [&] {
    const uint32_t acked = lastAckedSeq_.load();
    return hasReceivedAnyAck_.load() && acked < seq && seq - acked >= 2;
  };

  for (;;) {
    if (ctx->done()) return;
    adopt();
    const base::Duration interval = std::chrono::nanoseconds(1'000'000'000 / std::max(cfg.fps, 1));

    if (!ScreenShareEnabled()) {
      const base::TimePoint until = clock.now() + kSharingOffPoll;
      while (!ctx->done() && queue->size() == 0 && clock.now() < until) wake->waitUntil(until, clock);
      if (ctx->done()) return;
      adopt();
      st = StreamState{};
      continue;
    }

    if (throttled()) {
      const base::TimePoint until = clock.now() + kStreamAckWait;
      while (throttled() && clock.now() < until) {
        if (ctx->done()) return;
        if (adopt()) continue;
        wake->waitUntil(until, clock);
      }
      if (ctx->done()) return;
    }

    const base::TimePoint frameStart = clock.now();
    logScreenView("stream: быстрый поток экрана");
    const CaptureHooks hooks = captureHooks();

    if (hooks.delta) {
      base::Result<DeltaFrame> r;
      {
        std::lock_guard g(captureMu_);
        r = hooks.delta(cfg.maxWidth, cfg.quality, cfg.supportPatch, st.forceFull);
      }
      if (ctx->done()) return;
      if (r && r->ok && !r->jpeg.empty()) {
        if (!writeDelta(*r)) return;  // the session loop notices the broken connection itself
        st.lastChangeAt = st.lastSentAt = clock.now();
        st.sharpDone = false;
        st.wasDownscaled = r->downscaled;
        st.forceFull = false;
      } else if (r && !r->ok && sharpDue(st, cfg, clock.now())) {
        base::Result<DeltaFrame> s;
        {
          std::lock_guard g(captureMu_);
          // Without a sharp capture, a whole frame at the stream's own width: another width
          // would reset the tracker and make the next still frame look new.
          s = hooks.sharp ? hooks.sharp(sharpWidth(cfg), kStreamSharpQuality, cfg.supportPatch)
                          : hooks.delta(cfg.maxWidth, kStreamSharpQuality, cfg.supportPatch, true);
        }
        if (ctx->done()) return;
        if (s && s->ok && !s->jpeg.empty()) {
          if (!writeDelta(*s)) return;
          st.lastSentAt = clock.now();
        }
        st.sharpDone = true;
        st.wasDownscaled = false;
      }
    } else if (hooks.jpeg) {
      base::Result<JpegCapture> j;
      {
        std::lock_guard g(captureMu_);
        j = hooks.jpeg(cfg.maxWidth, cfg.quality);
      }
      if (ctx->done()) return;
      if (j && !j->jpeg.empty()) {
        const uint64_t hash = base::fnv1a64(j->jpeg);
        if (hash != st.lastHash || st.lastSentAt == base::TimePoint{}) {
          if (!writeJpeg(*j)) return;
          st.lastChangeAt = st.lastSentAt = clock.now();
          st.sharpDone = false;
          st.lastHash = hash;
        } else if (sharpDue(st, cfg, clock.now())) {
          base::Result<JpegCapture> s;
          {
            std::lock_guard g(captureMu_);
            s = hooks.jpeg(sharpWidth(cfg), kStreamSharpQuality);
          }
          if (ctx->done()) return;
          if (s && !s->jpeg.empty() && base::fnv1a64(s->jpeg) != st.lastHash) {
            if (!writeJpeg(*s)) return;
            st.lastSentAt = clock.now();
          }
          st.sharpDone = true;
        }
      }
    }

    // Pacing from the start of the capture: capture and encoding count against the interval.
    const base::TimePoint until = frameStart + interval;
    while (!ctx->done() && clock.now() < until) {
      if (adopt()) break;
      wake->waitUntil(until, clock);
    }
  }
}

}  // namespace agent
