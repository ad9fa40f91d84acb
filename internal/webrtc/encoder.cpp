#include "internal/webrtc/encoder.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

namespace webrtcstream {

// ---- pictures

namespace {

// libyuv's "ARGB" is B, G, R, A in memory: the screen's BGRX as it is.
bool sameOrCropped(const BgraView& src, int w, int h) {
  return src.width - w >= 0 && src.width - w <= 1 && src.height - h >= 0 && src.height - h <= 1;
}

void toI420Rows(const uint8_t* bgra, int stride, I420Image& dst, RowSpan rows) {
  const int cw = dst.width / 2;
  libyuv::ARGBToI420(bgra + size_t(rows.y0) * stride, stride, dst.y() + size_t(rows.y0) * dst.width, dst.width,
                     dst.u() + size_t(rows.y0 / 2) * cw, cw, dst.v() + size_t(rows.y0 / 2) * cw, cw, dst.width,
                     rows.y1 - rows.y0);
}

// Sorted spans, overlapping or touching ones joined, each widened to even rows (a chroma row
// covers two) and cut to [0, height).
std::vector<RowSpan> normalized(std::vector<RowSpan> spans, int height) {
  for (auto& s : spans) {
    s.y0 = std::clamp(s.y0 & ~1, 0, height);
    s.y1 = std::clamp((s.y1 + 1) & ~1, 0, height);
  }
  std::erase_if(spans, [](const RowSpan& s) { return s.y1 <= s.y0; });
  std::sort(spans.begin(), spans.end(), [](const RowSpan& a, const RowSpan& b) { return a.y0 < b.y0; });
  std::vector<RowSpan> out;
  for (const auto& s : spans) {
    if (!out.empty() && s.y0 <= out.back().y1) {
      out.back().y1 = std::max(out.back().y1, s.y1);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace

void bgraToI420(const BgraView& src, I420Image& dst) {
  if (sameOrCropped(src, dst.width, dst.height)) {
    toI420Rows(src.pixels, src.stride, dst, {0, dst.height});
    return;
  }
  std::vector<uint8_t> scaled(size_t(dst.width) * dst.height * 4);
  libyuv::ARGBScale(src.pixels, src.stride, src.width, src.height, scaled.data(), dst.width * 4, dst.width,
                    dst.height, libyuv::kFilterBilinear);
  toI420Rows(scaled.data(), dst.width * 4, dst, {0, dst.height});
}

// Destination rows a change of source rows reaches: the bilinear filter reads one source row on
// either side of a destination row's centre.
std::vector<RowSpan> I420Frames::toDestination(const BgraView& src, const std::vector<RowSpan>& changed) const {
  std::vector<RowSpan> out;
  out.reserve(changed.size());
  const bool direct = sameOrCropped(src, width_, height_);
  for (const auto& c : changed) {
    if (direct) {
      out.push_back(c);
    } else {
      out.push_back({int(int64_t(c.y0) * height_ / src.height) - 1,
                     int((int64_t(c.y1) * height_ + src.height - 1) / src.height) + 1});
    }
  }
  return normalized(std::move(out), height_);
}

std::shared_ptr<const I420Image> I420Frames::convert(const BgraView& src, const std::vector<RowSpan>& changed) {
  const bool direct = sameOrCropped(src, width_, height_);
  const bool restart = src.width != srcW_ || src.height != srcH_;
  srcW_ = src.width;
  srcH_ = src.height;
  const std::vector<RowSpan> all{{0, height_}};
  const std::vector<RowSpan> now = restart ? all : toDestination(src, changed);

  auto& buf = buffers_[next_];
  next_ ^= 1;
  // A buffer someone still holds (never the case with one encoder) or one of another frame is
  // filled afresh; otherwise it misses the rows changed since it was filled: now and last time.
  const bool fresh = !buf || buf.use_count() > 1 || restart;
  if (fresh) buf = std::make_shared<I420Image>(width_, height_);
  std::vector<RowSpan> todo = now;
  todo.insert(todo.end(), lastChanged_.begin(), lastChanged_.end());
  converted_ = fresh ? all : normalized(std::move(todo), height_);
  lastChanged_ = restart ? all : now;

  if (direct) {
    for (const auto& r : converted_) toI420Rows(src.pixels, src.stride, *buf, r);
    return buf;
  }
  const int pitch = width_ * 4;
  if (restart || scaled_.empty()) scaled_.assign(size_t(pitch) * height_, 0);
  // The scaled copy follows the source: only the rows this frame changed are rescaled.
  for (const auto& r : now) {
    libyuv::ARGBScaleClip(src.pixels, src.stride, src.width, src.height, scaled_.data(), pitch, width_, height_, 0,
                          r.y0, width_, r.y1 - r.y0, libyuv::kFilterBilinear);
  }
  for (const auto& r : converted_) toI420Rows(scaled_.data(), pitch, *buf, r);
  return buf;
}

base::Result<std::pair<int, int>> encodedSize(int width, int height, int maxWidth) {
  if (width <= 0 || height <= 0) return base::fail("не удалось определить размер дисплея");
  int64_t w = width, h = height;
  if (maxWidth > 0 && maxWidth < w) {
    h = h * maxWidth / w;
    w = maxWidth;
  }
  w &= ~int64_t(1);
  h &= ~int64_t(1);
  // Too small to encode: a tiny requested width must not reach the encoder.
  if (w < 16 || h < 16) return base::fail("не удалось определить размер дисплея");
  return std::pair{int(w), int(h)};
}

// ---- Annex B

std::optional<std::vector<std::string_view>> splitAnnexB(std::string_view data) {
  auto startCodeAt = [&](size_t i) { return i + 2 < data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1; };
  size_t pos;
  if (startCodeAt(0)) {
    pos = 3;
  } else if (data.size() > 3 && data[0] == 0 && startCodeAt(1)) {
    pos = 4;
  } else {
    return std::nullopt;
  }
  std::vector<std::string_view> units;
  for (;;) {
    size_t next = pos;
    while (next < data.size() && !startCodeAt(next)) ++next;
    size_t end = next;
    while (end > pos && data[end - 1] == 0) --end;  // a 4-byte code's zero, or trailing zeros
    if (end == pos) return std::nullopt;
    units.push_back(data.substr(pos, end - pos));
    if (next >= data.size()) return units;
    pos = next + 3;
  }
}

// ---- the serial worker

SerialQueue::SerialQueue(const base::Clock& clock) : clock_(clock), worker_([this] { run(); }) {}

SerialQueue::~SerialQueue() { stop(); }

void SerialQueue::postAt(base::TimePoint at, std::function<void()> fn) {
  {
    base::MutexLock g(mu_);
    if (stopping_) return;
    tasks_.emplace(at, std::move(fn));
  }
  cv_.notify_all();
}

void SerialQueue::sync(const std::function<void()>& fn) {
  base::Mutex m;
  std::condition_variable cv;
  bool done = false;  // under m
  bool posted = false;
  {
    base::MutexLock g(mu_);
    if (!stopping_) {
      tasks_.emplace(base::TimePoint::min(), [&] {
        fn();
        base::MutexLock g2(m);
        done = true;
        cv.notify_all();
      });
      posted = true;
    }
  }
  // Not `done`: once posted, the worker may have set it already, and it is read under m only.
  if (!posted) {  // the worker is gone (or going): nothing else can touch its state
    if (worker_.joinable()) worker_.join();
    fn();
    return;
  }
  cv_.notify_all();
  base::MutexLock lk(m);
  lk.wait(cv, [&] { return done; });
}

void SerialQueue::stop() {
  {
    base::MutexLock g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable() && !onWorker()) worker_.join();
}

void SerialQueue::run() {
  for (;;) {
    std::function<void()> fn;  // run, and let go of, outside the lock
    {
      base::MutexLock lk(mu_);
      for (;;) {
        if (tasks_.empty()) {
          if (stopping_) return;
          lk.wait(cv_, [&]() REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
          continue;
        }
        auto it = tasks_.begin();
        const base::TimePoint due = it->first;
        if (due != base::TimePoint::min() && due > clock_.now()) {
          if (stopping_) return;  // delayed work is dropped at stop
          clock_.waitUntil(lk.native(), cv_, due,
                           [&]() REQUIRES(mu_) { return stopping_ || tasks_.begin()->first < due; });
          continue;
        }
        fn = std::move(it->second);
        tasks_.erase(it);
        break;
      }
    }
    fn();
  }
}

// ---- the encoder

namespace {
constexpr int64_t kMinPTSStepMicros = 12;  // 1/90000 s, rounded up to whole microseconds
}

MMWSEncoder::MMWSEncoder(std::unique_ptr<H264Codec> codec, int width, int height, EncoderOutput out,
                         const base::Clock& clock)
    : width_(width), height_(height), out_(std::move(out)), queue_(clock), codec_(std::move(codec)) {}

void MMWSEncoder::encodeOnQueue(std::shared_ptr<const I420Image> picture) {
  if (!picture || !codec_) return;
  ++encodes_;
  last_ = std::move(picture);
  int64_t pts = std::chrono::duration_cast<std::chrono::microseconds>(queue_.clock().now().time_since_epoch()).count();
  if (lastPTS_ && pts <= *lastPTS_) pts = *lastPTS_ + kMinPTSStepMicros;
  lastPTS_ = pts;
  const bool requested = std::exchange(forceKey_, false);
  auto pic = codec_->encode(*last_, requested, pts);
  if (requested && (!pic || !pic->key)) retryKey();  // a requested key frame was lost
  if (!pic && !requested) redoSkipped();
  if (!pic) return;
  auto units = splitAnnexB(pic->annexB);
  if (!units) return;
  bool hasSPS = false, hasPPS = false;
  for (auto u : *units) {
    if (nalType(u) == 7) hasSPS = true, sps_ = u;
    if (nalType(u) == 8) hasPPS = true, pps_ = u;
  }
  if (pic->key && !(hasSPS && hasPPS)) {
    if (sps_.empty() || pps_.empty()) return;  // a key frame nobody could decode
    static constexpr char kStart[] = {0, 0, 0, 1};
    std::string withSets;
    withSets.append(kStart, 4).append(sps_).append(kStart, 4).append(pps_).append(pic->annexB);
    pic->annexB = std::move(withSets);
  }
  out_(pic->annexB, pic->key, pts);
}

void MMWSEncoder::forceKey() {
  queue_.post([this] {
    keyRetries_ = 0;
    forceKey_ = true;
    if (last_) encodeOnQueue(last_);
  });
}

// The rate control skipped a picture. On a screen that then stays still nothing else would
// come, and the last change would never be shown: encode the last picture again soon, unless
// a newer one has been encoded by then.
void MMWSEncoder::redoSkipped() {
  const uint64_t at = ++encodes_;
  queue_.postAfter(kRetryDelay, [this, at] {
    if (codec_ && last_ && encodes_ == at) encodeOnQueue(last_);
  });
}

void MMWSEncoder::retryKey() {
  queue_.postAfter(kRetryDelay, [this] {
    if (!codec_ || keyRetries_ >= kMaxKeyRetries) return;
    ++keyRetries_;
    forceKey_ = true;
    if (last_) encodeOnQueue(last_);
  });
}

void MMWSEncoder::setBitrate(int bitsPerSecond) {
  if (bitsPerSecond <= 0) return;
  queue_.post([this, bitsPerSecond] {
    // The cap is 1.3 times the average over any one second (13/80 of it in bytes).
    if (codec_) codec_->setBitrate(bitsPerSecond, int(int64_t(bitsPerSecond) * 13 / 10));
  });
}

void MMWSEncoder::stop() {
  queue_.sync([this] {
    codec_.reset();
    last_.reset();
  });
  queue_.stop();
}

// ---- the capture loop

MMWSCapture::MMWSCapture(CaptureOps ops, int fps, std::unique_ptr<MMWSEncoder> enc, std::function<void()> onStop)
    : ops_(std::move(ops)),
      interval_(std::chrono::nanoseconds(1'000'000'000 / std::max(fps, 1))),
      enc_(std::move(enc)),
      onStop_(std::move(onStop)),
      wholeEvery_(std::max(fps, 1)),
      frames_(enc_->width(), enc_->height()) {}

void MMWSCapture::start() {
  enc_->queue().post([this] {
    nextTick_ = enc_->queue().clock().now();
    tick();
  });
}

void MMWSCapture::stop() {
  stopped_ = true;
  enc_->stop();
}

void MMWSCapture::compare(const BgraView& v, std::optional<Box> box) {
  changedRows_.clear();
  const size_t row = size_t(v.width) * 4;
  if (prev_.empty()) {
    prev_.resize(row * v.height);
    prevW_ = v.width;
    prevH_ = v.height;
    box.reset();
    for (int y = 0; y < v.height; ++y) std::memcpy(prev_.data() + row * y, v.pixels + size_t(y) * v.stride, row);
    changedRows_.push_back({0, v.height});
    return;
  }
  int x0 = 0, y0 = 0, x1 = v.width, y1 = v.height;
  if (box) {
    x0 = std::clamp(box->x, 0, v.width);
    y0 = std::clamp(box->y, 0, v.height);
    x1 = std::clamp(box->x + box->w, x0, v.width);
    y1 = std::clamp(box->y + box->h, y0, v.height);
  }
  const size_t offset = size_t(x0) * 4, bytes = size_t(x1 - x0) * 4;
  if (bytes == 0) return;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* src = v.pixels + size_t(y) * v.stride + offset;
    uint8_t* dst = prev_.data() + row * y + offset;
    if (std::memcmp(src, dst, bytes) == 0) continue;
    std::memcpy(dst, src, bytes);
    if (!changedRows_.empty() && changedRows_.back().y1 == y) {
      ++changedRows_.back().y1;
    } else {
      changedRows_.push_back({y, y + 1});
    }
  }
}

void MMWSCapture::tick() {
  if (stopped_) return;
  // Now and then the whole frame is grabbed and compared, in case the display left a change out.
  const bool whole = ++sinceWhole_ >= wholeEvery_;
  if (whole) sinceWhole_ = 0;
  auto grabbed = ops_.grab(whole);
  // The display went away or changed size: capture has ended on its own.
  if (!grabbed ||
      (*grabbed && prevW_ && ((*grabbed)->view.width != prevW_ || (*grabbed)->view.height != prevH_))) {
    if (!stopped_) onStop_();
    return;
  }
  if (*grabbed) {
    const BgraView& v = (*grabbed)->view;
    compare(v, whole ? std::nullopt : (*grabbed)->changed);
    if (!changedRows_.empty()) enc_->encodeOnQueue(frames_.convert(v, changedRows_));
  }
  auto& q = enc_->queue();
  const auto now = q.clock().now();
  nextTick_ = std::max(nextTick_ + interval_, now);  // a slow frame delays, never bunches, the next
  q.postAfter(nextTick_ - now, [this] { tick(); });
}

}  // namespace webrtcstream
