// The capture-and-encode source on Linux (the mmws_* entry points of
// platform/api/video_source.h): pictures borrowed from the native screen capture, the same one
// the relay stream reads, as a reader of their own, and encoded with openh264. The capture
// skips the grab when the display says nothing was drawn since the last picture.
#include <cstring>
#include <memory>
#include <utility>

#include "internal/base/text.h"
#include "internal/platform/api/screen.h"
#include "internal/platform/api/video_source.h"
#include "internal/webrtc/encoder.h"

namespace webrtcstream {
namespace {

constexpr const char* kNoDisplay = "нет доступных дисплеев";
constexpr const char* kCaptureFailed = "захват экрана не запустился";

// One reader of the native capture holding at most one borrowed picture: the one the last
// grab returned, given back at the next grab (the capture loop copies what it keeps). After
// open, used on the encoder's queue only.
class ScreenReader {
 public:
  static base::Result<std::unique_ptr<ScreenReader>> open(const char* display) {
    const uint32_t reader = mm_screen_reader_open();
    if (reader == 0) return base::fail(kCaptureFailed);
    std::unique_ptr<ScreenReader> r(new ScreenReader(reader));
    if (mm_screen_reader_select(reader, display) != 0) return base::fail(kNoDisplay);
    if (r->borrow(false) != 0) {
      double w = 0, h = 0;
      mm_main_display_logical_size(&w, &h);
      return base::fail(w > 0 && h > 0 ? kCaptureFailed : kNoDisplay);
    }
    return r;
  }
  ~ScreenReader() {
    release();
    mm_screen_reader_close(reader_);
  }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  int width() const { return view_.width; }
  int height() const { return view_.height; }

  // CaptureOps::grab. The first call returns the picture open took.
  base::Result<std::optional<Grabbed>> grab(bool whole) {
    if (std::exchange(first_, false)) return std::optional(Grabbed{view_, std::nullopt});
    release();
    const int32_t rc = borrow(!whole);
    if (rc == 1) return std::optional<Grabbed>{};
    if (rc != 0) return base::fail(kCaptureFailed);
    return std::optional(Grabbed{view_, changed_});
  }

 private:
  explicit ScreenReader(uint32_t reader) : reader_(reader) {}

  // Unscaled, so rows come without gaps and the capture's box of what was drawn holds; the
  // conversion to I420 scales.
  int32_t borrow(bool ifChanged) {
    const uint8_t* px = nullptr;
    int32_t length, logicalW, logicalH, nativeW, nativeH, outW, outH;
    int32_t changed[4];
    const int32_t rc = mm_borrow_screen_bgra_as(reader_, ifChanged ? 1 : 0, 0, 0, &px, &length, &logicalW, &logicalH,
                                                &nativeW, &nativeH, &outW, &outH, &borrow_, changed);
    if (rc != 0) return rc;
    view_ = BgraView{px, outW, outH, outW * 4};
    changed_.reset();
    if (changed[2] >= 0 && changed[3] >= 0) changed_ = Box{changed[0], changed[1], changed[2], changed[3]};
    return rc;
  }

  void release() {
    if (borrow_) mm_release_screen_bgra(std::exchange(borrow_, 0));
  }

  const uint32_t reader_;
  uint32_t borrow_ = 0;  // the picture lent now, 0 for none
  BgraView view_;
  std::optional<Box> changed_;  // of the picture lent now
  bool first_ = true;
};

void copyError(const std::string& text, char* err, int errSize) {
  base::copyToCBuffer(text, "ошибка", err, errSize);
}

}  // namespace
}  // namespace webrtcstream

using namespace webrtcstream;

extern "C" int mmws_supported(void) {
  double w = 0, h = 0;
  mm_main_display_logical_size(&w, &h);
  return w > 0 && h > 0 && openH264Available() ? 1 : 0;
}

extern "C" void* mmws_capture_start(int fps, int maxWidth, int bitrate, uint64_t handle, char* err, int errSize) {
  return mmws_capture_start_on(nullptr, fps, maxWidth, bitrate, handle, err, errSize);
}

extern "C" void* mmws_capture_start_on(const char* displayId, int fps, int maxWidth, int bitrate, uint64_t handle,
                                       char* err, int errSize) {
  auto screen = ScreenReader::open(displayId);
  if (!screen) {
    copyError(screen.error().text(), err, errSize);
    return nullptr;
  }
  auto size = encodedSize((*screen)->width(), (*screen)->height(), maxWidth);
  if (!size) {
    copyError(size.error().text(), err, errSize);
    return nullptr;
  }
  auto [w, h] = *size;
  std::string error;
  auto codec = newOpenH264(w, h, fps, bitrate, &error);
  if (!codec) {
    copyError(error, err, errSize);
    return nullptr;
  }
  auto enc = std::make_unique<MMWSEncoder>(
      std::move(codec), w, h,
      [handle](const std::string& data, bool key, int64_t pts) {
        mmwsOnFrame(handle, data.data(), int(data.size()), key ? 1 : 0, pts);
      },
      base::Clock::system());
  std::shared_ptr<ScreenReader> s = std::move(*screen);
  CaptureOps ops{[s](bool whole) { return s->grab(whole); }};
  auto* cap = new MMWSCapture(std::move(ops), fps, std::move(enc), [handle] { mmwsOnStop(handle); });
  cap->start();
  return cap;
}

extern "C" void mmws_force_key(void* capture) {
  if (capture) static_cast<MMWSCapture*>(capture)->forceKey();
}

extern "C" void mmws_set_bitrate(void* capture, int bitsPerSecond) {
  if (capture) static_cast<MMWSCapture*>(capture)->setBitrate(bitsPerSecond);
}

extern "C" void mmws_stop(void* capture) {
  if (!capture) return;
  auto* cap = static_cast<MMWSCapture*>(capture);
  cap->stop();
  delete cap;
}
