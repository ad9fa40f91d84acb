#include "internal/webrtc/encoder.h"

#include <algorithm>
#include <cstring>

namespace webrtcstream {

// ---- pictures

namespace {

inline uint8_t lumaOf(int b, int g, int r) { return uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
inline uint8_t cbOf(int b, int g, int r) { return uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128); }
inline uint8_t crOf(int b, int g, int r) { return uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128); }

// Two BGRX rows of `width` (even) pixels into two luma rows and one row of each chroma plane.
void convertRowPair(const uint8_t* r0, const uint8_t* r1, int width, uint8_t* y0, uint8_t* y1, uint8_t* u,
                    uint8_t* v) {
  for (int x = 0; x < width; x += 2) {
    const uint8_t* a = r0 + x * 4;
    const uint8_t* b = r1 + x * 4;
    y0[x] = lumaOf(a[0], a[1], a[2]);
    y0[x + 1] = lumaOf(a[4], a[5], a[6]);
    y1[x] = lumaOf(b[0], b[1], b[2]);
    y1[x + 1] = lumaOf(b[4], b[5], b[6]);
    const int sb = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    const int sg = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int sr = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    u[x / 2] = cbOf(sb, sg, sr);
    v[x / 2] = crOf(sb, sg, sr);
  }
}

// One destination row of a bilinear scale, in BGRX.
void scaleRow(const BgraView& src, int dstW, int dstH, int dy, const std::vector<int>& x0,
              const std::vector<int>& fx, uint8_t* out) {
  const int64_t sy = (int64_t(dy) * 2 + 1) * src.height * 32768 / dstH - 32768;  // 16.16, pixel centres
  int y0 = int(std::clamp<int64_t>(sy >> 16, 0, src.height - 1));
  int y1 = std::min(y0 + 1, src.height - 1);
  const int fy = sy < 0 ? 0 : int(sy & 0xffff);
  const uint8_t* ra = src.pixels + size_t(y0) * src.stride;
  const uint8_t* rb = src.pixels + size_t(y1) * src.stride;
  for (int x = 0; x < dstW; ++x) {
    const int xa = x0[x], xb = std::min(xa + 1, src.width - 1), f = fx[x];
    for (int c = 0; c < 3; ++c) {
      const int top = ra[xa * 4 + c] * (65536 - f) + ra[xb * 4 + c] * f;
      const int bot = rb[xa * 4 + c] * (65536 - f) + rb[xb * 4 + c] * f;
      out[x * 4 + c] = uint8_t(((int64_t(top) >> 8) * (65536 - fy) + (int64_t(bot) >> 8) * fy + (1 << 23)) >> 24);
    }
    out[x * 4 + 3] = 0;
  }
}

}  // namespace

void bgraToI420(const BgraView& src, I420Image& dst) {
  const int w = dst.width, h = dst.height;
  const int cw = w / 2;
  // Same size, or one odd pixel column or row more: convert directly, cropping the odd one.
  if (src.width - w >= 0 && src.width - w <= 1 && src.height - h >= 0 && src.height - h <= 1) {
    for (int y = 0; y < h; y += 2) {
      convertRowPair(src.pixels + size_t(y) * src.stride, src.pixels + size_t(y + 1) * src.stride, w,
                     dst.y() + size_t(y) * w, dst.y() + size_t(y + 1) * w, dst.u() + size_t(y / 2) * cw,
                     dst.v() + size_t(y / 2) * cw);
    }
    return;
  }
  std::vector<int> x0(w), fx(w);
  for (int x = 0; x < w; ++x) {
    const int64_t sx = (int64_t(x) * 2 + 1) * src.width * 32768 / w - 32768;
    x0[x] = int(std::clamp<int64_t>(sx >> 16, 0, src.width - 1));
    fx[x] = sx < 0 ? 0 : int(sx & 0xffff);
  }
  std::vector<uint8_t> rows(size_t(w) * 8);
  for (int y = 0; y < h; y += 2) {
    scaleRow(src, w, h, y, x0, fx, rows.data());
    scaleRow(src, w, h, y + 1, x0, fx, rows.data() + size_t(w) * 4);
    convertRowPair(rows.data(), rows.data() + size_t(w) * 4, w, dst.y() + size_t(y) * w,
                   dst.y() + size_t(y + 1) * w, dst.u() + size_t(y / 2) * cw, dst.v() + size_t(y / 2) * cw);
  }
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
      onStop_(std::move(onStop)) {}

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

void MMWSCapture::tick() {
  if (stopped_) return;
  auto grabbed = ops_.grab();
  // The display went away or changed size: capture has ended on its own.
  if (!grabbed || (*grabbed && prevW_ && ((*grabbed)->width != prevW_ || (*grabbed)->height != prevH_))) {
    if (!stopped_) onStop_();
    return;
  }
  if (*grabbed) {
    const BgraView& v = **grabbed;
    const size_t row = size_t(v.width) * 4;
    bool changed = prev_.empty();
    if (changed) {
      prev_.resize(row * v.height);
      prevW_ = v.width;
      prevH_ = v.height;
    }
    for (int y = 0; y < v.height; ++y) {
      const uint8_t* src = v.pixels + size_t(y) * v.stride;
      uint8_t* dst = prev_.data() + row * y;
      if (changed || std::memcmp(src, dst, row) != 0) {
        changed = true;
        std::memcpy(dst, src, row);
      }
    }
    if (changed) {
      auto pic = std::make_shared<I420Image>(enc_->width(), enc_->height());
      bgraToI420(v, *pic);
      enc_->encodeOnQueue(std::move(pic));
    }
  }
  auto& q = enc_->queue();
  const auto now = q.clock().now();
  nextTick_ = std::max(nextTick_ + interval_, now);  // a slow frame delays, never bunches, the next
  q.postAfter(nextTick_ - now, [this] { tick(); });
}

}  // namespace webrtcstream
