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

// BT.601 limited range, scaled (bilinear) to dst's size when the sizes differ; a source one odd
// column or row larger is cropped instead.
void bgraToI420(const BgraView& src, I420Image& dst);

// Rows [y0, y1) of a picture.
struct RowSpan {
  int y0 = 0, y1 = 0;
  bool operator==(const RowSpan&) const = default;
};

// The pictures given to the encoder: two I420 buffers used in turn, so the one the encoder
// holds as its last picture is never written, and each brought up to date by converting only
// the rows that changed since it was last filled (the changes of this frame and the one
// before). Scaled pictures keep a scaled copy of the screen to convert from, rescaled only
// where the source changed. One thread at a time.
class I420Frames {
 public:
  I420Frames(int width, int height) : width_(width), height_(height) {}

  // `src` as an I420 picture of the encoded size; `changed` lists the source rows that differ
  // from the previous call's source (sorted, not overlapping), ignored on the first call or
  // when the source's size changed.
  std::shared_ptr<const I420Image> convert(const BgraView& src, const std::vector<RowSpan>& changed);

  // The rows of the buffer just returned that the last call converted (for tests and benches).
  const std::vector<RowSpan>& convertedRows() const { return converted_; }

 private:
  std::vector<RowSpan> toDestination(const BgraView& src, const std::vector<RowSpan>& changed) const;

  const int width_, height_;
  std::shared_ptr<I420Image> buffers_[2];
  int next_ = 0;                         // the buffer the next picture goes into
  std::vector<RowSpan> lastChanged_;     // destination rows changed in the previous picture
  std::vector<uint8_t> scaled_;          // the source at the encoded size, BGRX
  int srcW_ = 0, srcH_ = 0;              // the previous source's size, 0 before the first
  std::vector<RowSpan> converted_;
};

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
// `threads` encoder threads (one slice each); 0 for the default.
std::unique_ptr<H264Codec> newOpenH264(int width, int height, int fps, int bitrate, std::string* error,
                                       int threads = 0);
// The encoder threads by default: measured at 1080p30 on desktop content, more threads cost
// CPU (waking them, and a slice each) for a latency the stream does not need.
inline constexpr int kDefaultEncoderThreads = 1;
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

// A box of a picture; w or h 0: nothing.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Grabbed {
  BgraView view;
  // Outside this box the picture equals the one the previous grab returned, as far as the
  // display reported; nullopt when that is not known.
  std::optional<Box> changed;
};

struct CaptureOps {
  // The current screen, or nullopt when it certainly has not changed since the last call. With
  // `whole` set the screen is grabbed even then and no box is claimed. The view stays valid
  // until the next call. An error means capture has ended (display gone).
  std::function<base::Result<std::optional<Grabbed>>(bool whole)> grab;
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
  // Compares the grabbed picture with the last one inside `box` (the whole picture when
  // nullopt), copies what differs, and leaves the differing rows in changedRows_.
  void compare(const BgraView& v, std::optional<Box> box);

  const CaptureOps ops_;
  const base::Duration interval_;
  std::unique_ptr<MMWSEncoder> enc_;
  const std::function<void()> onStop_;
  const int wholeEvery_;  // ticks between whole-frame compares: about a second
  std::atomic<bool> stopped_{false};
  // ---- on the queue's thread only
  std::vector<uint8_t> prev_;  // last grabbed pixels, rows packed
  int prevW_ = 0, prevH_ = 0;
  int sinceWhole_ = 0;  // ticks since the last whole-frame compare
  std::vector<RowSpan> changedRows_;
  I420Frames frames_;
  base::TimePoint nextTick_{};
};

}  // namespace webrtcstream
