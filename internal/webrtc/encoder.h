// The capture-and-encode pipeline under the native entry points: a serial worker that owns
// all encoder state, the encoder with key-frame requests, retries and live bitrate, and the
// capture loop that feeds it only when the screen changed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"

namespace webrtcstream {

// ---- pictures

// Pixels as the screen gives them: 4 bytes per pixel, B G R X, rows `stride` bytes apart.
struct BgraView {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
};

// A planar 4:2:0 picture with even sizes, planes packed without padding.
struct I420Image {
  I420Image(int w, int h) : width(w), height(h), data(size_t(w) * h * 3 / 2) {}
  int width, height;
  std::vector<uint8_t> data;
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return data.data() + size_t(width) * height; }
  uint8_t* v() { return u() + size_t(width / 2) * (height / 2); }
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return data.data() + size_t(width) * height; }
  const uint8_t* v() const { return u() + size_t(width / 2) * (height / 2); }
};

// BT.601 limited range, scaled (bilinear) to dst's size when the sizes differ.
void bgraToI420(const BgraView& src, I420Image& dst);

// The encoded size of a width × height display: at most maxWidth wide (height scaled alike),
// both rounded down to even numbers. Fails when the result is smaller than 16 in either way.
base::Result<std::pair<int, int>> encodedSize(int width, int height, int maxWidth);

// ---- the codec

struct EncodedPicture {
  std::string annexB;  // start-code separated NAL units
  bool key = false;
};

class H264Codec {
 public:
  virtual ~H264Codec() = default;
  // Encodes one picture (as an IDR when forceKey); nullopt when nothing came out (the rate
  // control skipped it, or the encoder failed).
  virtual std::optional<EncodedPicture> encode(const I420Image& picture, bool forceKey, int64_t ptsMicros) = 0;
  // Average rate and the cap over any one second, bits per second.
  virtual void setBitrate(int average, int cap) = 0;
};

// openh264, baseline, real time, one reference frame, IDR only at the start and on request.
std::unique_ptr<H264Codec> newOpenH264(int width, int height, int fps, int bitrate, std::string* error);
// Whether an openh264 encoder can be created here.
bool openH264Available();

// ---- Annex B

// The units of an Annex B buffer (3- or 4-byte start codes) as views without their start
// codes; nullopt when it does not start with a start code or holds an empty unit.
std::optional<std::vector<std::string_view>> splitAnnexB(std::string_view data);
inline int nalType(std::string_view unit) { return unit.empty() ? -1 : unit[0] & 0x1f; }

// ---- the serial worker

// One owned thread running tasks in order; delayed tasks run when `clock` reaches their time.
class SerialQueue {
 public:
  explicit SerialQueue(const base::Clock& clock);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> fn) { postAt(base::TimePoint::min(), std::move(fn)); }
  void postAfter(base::Duration d, std::function<void()> fn) { postAt(clock_.now() + d, std::move(fn)); }
  // Runs fn on the worker after everything already due, and waits for it. Must not be called
  // from the worker.
  void sync(const std::function<void()>& fn) EXCLUDES(mu_);
  // Runs the tasks that are due, drops the delayed ones and joins the thread. Idempotent;
  // must not be called from the worker.
  void stop() EXCLUDES(mu_);
  bool onWorker() const { return std::this_thread::get_id() == worker_.get_id(); }
  const base::Clock& clock() const { return clock_; }

 private:
  void postAt(base::TimePoint at, std::function<void()> fn) EXCLUDES(mu_);
  void run() EXCLUDES(mu_);

  const base::Clock& clock_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::multimap<base::TimePoint, std::function<void()>> tasks_ GUARDED_BY(mu_);  // by due time
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread worker_;
};

// ---- the encoder

// Delivers each encoded access unit: Annex B with SPS and PPS before every key frame, strictly
// increasing microsecond presentation times. Called on the queue's thread.
using EncoderOutput = std::function<void(const std::string& annexB, bool key, int64_t ptsMicros)>;

class MMWSEncoder {
 public:
  static constexpr base::Duration kRetryDelay = std::chrono::milliseconds(50);
  static constexpr int kMaxKeyRetries = 20;

  MMWSEncoder(std::unique_ptr<H264Codec> codec, int width, int height, EncoderOutput out, const base::Clock& clock);
  ~MMWSEncoder() { stop(); }

  // Encodes a picture; on the queue's thread only (the capture loop runs there).
  void encodeOnQueue(std::shared_ptr<const I420Image> picture);
  // The next picture is a key frame; the last picture is encoded again at once, so a still
  // screen answers too. Any thread.
  void forceKey();
  // Values <= 0 are ignored. Any thread.
  void setBitrate(int bitsPerSecond);
  // Completes pending work, releases the codec and joins the worker. Idempotent.
  void stop();

  SerialQueue& queue() { return queue_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  void retryKey();
  void redoSkipped();

  const int width_, height_;
  const EncoderOutput out_;
  SerialQueue queue_;
  // ---- touched on the queue's thread only
  std::unique_ptr<H264Codec> codec_;
  std::shared_ptr<const I420Image> last_;
  bool forceKey_ = true;  // the first frame is a key frame
  int keyRetries_ = 0;
  uint64_t encodes_ = 0;  // counts pictures given to the codec (and redo requests)
  std::optional<int64_t> lastPTS_;  // microseconds
  std::string sps_, pps_;           // latest parameter sets, for key frames that lack them
};

// ---- the capture loop

struct CaptureOps {
  // The current screen, or nullopt when it certainly has not changed since the last call. The
  // view stays valid until the next call. An error means capture has ended (display gone).
  std::function<base::Result<std::optional<BgraView>>()> grab;
};

class MMWSCapture {
 public:
  // Grabs every 1/fps on the encoder's queue and encodes what changed. onStop runs once, on the
  // queue, if capture ends on its own.
  MMWSCapture(CaptureOps ops, int fps, std::unique_ptr<MMWSEncoder> enc, std::function<void()> onStop);
  ~MMWSCapture() { stop(); }
  void start();
  void forceKey() { enc_->forceKey(); }
  void setBitrate(int bps) { enc_->setBitrate(bps); }
  // Stops capture and the encoder; onStop does not run after this. Idempotent.
  void stop();
  MMWSEncoder& encoder() { return *enc_; }

 private:
  void tick();

  const CaptureOps ops_;
  const base::Duration interval_;
  std::unique_ptr<MMWSEncoder> enc_;
  const std::function<void()> onStop_;
  std::atomic<bool> stopped_{false};
  // ---- on the queue's thread only
  std::vector<uint8_t> prev_;  // last grabbed pixels, rows packed
  int prevW_ = 0, prevH_ = 0;
  base::TimePoint nextTick_{};
};

}  // namespace webrtcstream
