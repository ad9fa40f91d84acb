// macOS native screen capture: a display's image from CoreGraphics (each reader's chosen one,
// the main one by default), drawn into a BGRX
// bitmap context (which also scales it), and ImageIO for the whole-JPEG path. Plain C++ over
// the C APIs; an autorelease pool per call catches what the frameworks autorelease on our
// threads.
#include <ApplicationServices/ApplicationServices.h>
#include <ImageIO/ImageIO.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/platform/api/screen.h"
#include "internal/platform/common/native_video.h"
#include "internal/platform/common/screen_scale.h"

extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void*);

namespace {

class Pool {
 public:
  Pool() : p_(objc_autoreleasePoolPush()) {}
  ~Pool() { objc_autoreleasePoolPop(p_); }

 private:
  void* p_;
};

// Looked up by name: newer SDKs no longer declare them, older systems lack the replacement.
using DisplayImageFn = CGImageRef (*)(CGDirectDisplayID);
using WindowListImageFn = CGImageRef (*)(CGRect, uint32_t, uint32_t, uint32_t);
DisplayImageFn gDisplayImage = nullptr;
WindowListImageFn gWindowListImage = nullptr;
std::once_flag gLookup;

constexpr uint32_t kOnScreenOnly = 1, kNullWindow = 0, kDefaultImage = 0;
// The byte order and the alpha layout are enumerations of different types: C++20 forbids
// combining them directly.
constexpr CGBitmapInfo kBGRX =
    CGBitmapInfo(kCGBitmapByteOrder32Little) | CGBitmapInfo(kCGImageAlphaNoneSkipFirst);  // 0x2006

// The display an id of mm_display_list names: true with 0 (the main one) for null or empty,
// false for an id that is not an active display now.
bool displayOf(const char* id, CGDirectDisplayID* out) {
  *out = 0;
  if (!id || !*id) return true;
  const auto wanted = nativevideo::parseDisplayId(id);
  if (!wanted) return false;
  CGDirectDisplayID ids[32];
  uint32_t n = 0;
  if (CGGetActiveDisplayList(32, ids, &n) != kCGErrorSuccess) return false;
  for (uint32_t i = 0; i < n; ++i) {
    if (ids[i] == *wanted) {
      *out = *wanted;
      return true;
    }
  }
  return false;
}

// The display's image (null on failure; 0 is the main display); the logical size is its
// bounds in points.
CGImageRef acquire(CGDirectDisplayID display, int32_t* logicalW, int32_t* logicalH) {
  std::call_once(gLookup, [] {
    gDisplayImage = reinterpret_cast<DisplayImageFn>(dlsym(RTLD_DEFAULT, "CGDisplayCreateImage"));
    gWindowListImage = reinterpret_cast<WindowListImageFn>(dlsym(RTLD_DEFAULT, "CGWindowListCreateImage"));
  });
  if (display == 0) display = CGMainDisplayID();
  const CGRect bounds = CGDisplayBounds(display);
  if (logicalW) *logicalW = static_cast<int32_t>(bounds.size.width);
  if (logicalH) *logicalH = static_cast<int32_t>(bounds.size.height);
  CGImageRef img = gDisplayImage ? gDisplayImage(display) : nullptr;
  if (!img && gWindowListImage) img = gWindowListImage(bounds, kOnScreenOnly, kNullWindow, kDefaultImage);
  if (img && (CGImageGetWidth(img) == 0 || CGImageGetHeight(img) == 0)) {
    CGImageRelease(img);
    img = nullptr;
  }
  return img;
}

CGContextRef bitmap(void* buf, int w, int h) {
  CGColorSpaceRef cs = CGColorSpaceCreateDeviceRGB();
  if (!cs) return nullptr;
  CGContextRef ctx = CGBitmapContextCreate(buf, size_t(w), size_t(h), 8, size_t(w) * 4, cs, kBGRX);
  CGColorSpaceRelease(cs);
  return ctx;
}

// Draws img over the whole w × h BGRX buffer.
bool drawInto(CGImageRef img, uint8_t* buf, int w, int h, bool high) {
  CGContextRef ctx = bitmap(buf, w, h);
  if (!ctx) return false;
  CGContextSetInterpolationQuality(ctx, high ? kCGInterpolationHigh : kCGInterpolationLow);
  CGContextDrawImage(ctx, CGRectMake(0, 0, w, h), img);
  CGContextRelease(ctx);
  return true;
}

void zero(int32_t* p) {
  if (p) *p = 0;
}

// Lent pictures, each in a buffer of its own until it is given back, so a kept one stays
// intact while the next is drawn.
struct Lent {
  std::vector<uint8_t> px;
  uint32_t borrow = 0;  // 0: free
};
std::mutex gMu;                            // serialises captures; guards the four below
std::vector<std::unique_ptr<Lent>> gLent;  // rarely more than two: each holder keeps one
// The readers' borrow numbers (the reader in the top 8 bits); reader 0 is always open.
constexpr uint32_t kReaders = 256, kSequenceMask = 0xFFFFFF;
std::array<uint32_t, kReaders> gSequence{};
std::bitset<kReaders> gOpenReaders{1};
std::array<CGDirectDisplayID, kReaders> gDisplay{};  // each reader's choice; 0: the main display

Lent& freeLent() {
  for (auto& l : gLent) {
    if (!l->borrow) return *l;
  }
  return *gLent.emplace_back(std::make_unique<Lent>());
}

}  // namespace

extern "C" {

int32_t mm_capture_screen_bgra(int32_t maxWidth, int32_t highQuality, uint8_t** pixels, int32_t* length,
                               int32_t* logicalW, int32_t* logicalH, int32_t* nativeW, int32_t* nativeH,
                               int32_t* outW, int32_t* outH) {
  if (pixels) *pixels = nullptr;
  for (int32_t* p : {length, logicalW, logicalH, nativeW, nativeH, outW, outH}) zero(p);
  if (!pixels || !length) return -1;
  Pool pool;
  CGImageRef img = acquire(0, logicalW, logicalH);
  if (!img) return -1;
  const int W = int(CGImageGetWidth(img)), H = int(CGImageGetHeight(img));
  int ow, oh;
  agent::scaledSize(W, H, maxWidth, ow, oh);
  const size_t bytes = size_t(ow) * oh * 4;
  auto* buf = bytes <= size_t(INT32_MAX) ? static_cast<uint8_t*>(std::malloc(bytes)) : nullptr;
  if (!buf || !drawInto(img, buf, ow, oh, highQuality != 0)) {
    std::free(buf);
    CGImageRelease(img);
    return -1;
  }
  CGImageRelease(img);
  *pixels = buf;
  *length = int32_t(bytes);
  if (nativeW) *nativeW = W;
  if (nativeH) *nativeH = H;
  if (outW) *outW = ow;
  if (outH) *outH = oh;
  return 0;
}

// What changed is not known here: every borrow grabs (ifChanged has nothing to go by).
int32_t mm_borrow_screen_bgra_as(uint32_t reader, int32_t, int32_t maxWidth, int32_t highQuality,
                                 const uint8_t** pixels, int32_t* length, int32_t* logicalW, int32_t* logicalH,
                                 int32_t* nativeW, int32_t* nativeH, int32_t* outW, int32_t* outH,
                                 uint32_t* borrow, int32_t changed[4]) {
  if (pixels) *pixels = nullptr;
  for (int32_t* p : {length, logicalW, logicalH, nativeW, nativeH, outW, outH}) zero(p);
  if (borrow) *borrow = 0;
  if (changed) changed[0] = changed[1] = changed[3] = 0, changed[2] = -1;  // what changed is not known here
  if (!pixels || !length || !borrow) return -1;
  std::lock_guard g(gMu);
  if (reader >= kReaders || !gOpenReaders[reader]) return -1;
  Pool pool;
  CGImageRef img = acquire(gDisplay[reader], logicalW, logicalH);
  if (!img) return -1;
  const int W = int(CGImageGetWidth(img)), H = int(CGImageGetHeight(img));
  int ow, oh;
  agent::scaledSize(W, H, maxWidth, ow, oh);
  const size_t bytes = size_t(ow) * oh * 4;
  if (bytes > size_t(INT32_MAX)) {
    CGImageRelease(img);
    return -1;
  }
  Lent& lent = freeLent();
  lent.px.resize(bytes);
  const bool drawn = drawInto(img, lent.px.data(), ow, oh, highQuality != 0);
  CGImageRelease(img);
  if (!drawn) return -1;
  uint32_t& seq = gSequence[reader];
  seq = (seq + 1) & kSequenceMask;
  if (seq == 0) seq = 1;
  lent.borrow = reader << 24 | seq;
  *borrow = lent.borrow;
  *pixels = lent.px.data();
  *length = int32_t(bytes);
  if (nativeW) *nativeW = W;
  if (nativeH) *nativeH = H;
  if (outW) *outW = ow;
  if (outH) *outH = oh;
  return 0;
}

int32_t mm_borrow_screen_bgra(int32_t maxWidth, int32_t highQuality, const uint8_t** pixels, int32_t* length,
                              int32_t* logicalW, int32_t* logicalH, int32_t* nativeW, int32_t* nativeH,
                              int32_t* outW, int32_t* outH, uint32_t* borrow, int32_t changed[4]) {
  return mm_borrow_screen_bgra_as(0, 0, maxWidth, highQuality, pixels, length, logicalW, logicalH, nativeW, nativeH,
                                  outW, outH, borrow, changed);
}

uint32_t mm_screen_reader_open(void) {
  std::lock_guard g(gMu);
  for (uint32_t r = 1; r < kReaders; ++r) {
    if (!gOpenReaders[r]) {
      gOpenReaders[r] = true;
      return r;
    }
  }
  return 0;
}

void mm_screen_reader_close(uint32_t reader) {
  std::lock_guard g(gMu);
  if (reader != 0 && reader < kReaders) gOpenReaders[reader] = false, gDisplay[reader] = 0;
}

int32_t mm_screen_reader_select(uint32_t reader, const char* displayId) {
  CGDirectDisplayID display = 0;
  if (!displayOf(displayId, &display)) return -1;
  std::lock_guard g(gMu);
  if (reader >= kReaders || !gOpenReaders[reader]) return -1;
  gDisplay[reader] = display;
  return 0;
}

void mm_release_screen_bgra(uint32_t borrow) {
  std::lock_guard g(gMu);
  for (auto& l : gLent) {
    if (borrow != 0 && l->borrow == borrow) l->borrow = 0;
  }
}

}  // extern "C"

namespace {

int32_t captureJPEG(CGDirectDisplayID display, int32_t maxWidth, int32_t quality, uint8_t** jpeg, int32_t* length,
                    int32_t* logicalW, int32_t* logicalH, int32_t* outW, int32_t* outH) {
  Pool pool;
  CGImageRef img = acquire(display, logicalW, logicalH);
  if (!img) return -1;
  const int W = int(CGImageGetWidth(img)), H = int(CGImageGetHeight(img));
  int ow, oh;
  agent::scaledSize(W, H, maxWidth, ow, oh);

  // Scaled through a bitmap context; when that fails, the unscaled image is encoded instead.
  CGImageRef encoded = img;
  if (ow != W || oh != H) {
    if (CGContextRef ctx = bitmap(nullptr, ow, oh)) {
      CGContextSetInterpolationQuality(ctx, quality > 79 ? kCGInterpolationHigh : kCGInterpolationLow);
      CGContextDrawImage(ctx, CGRectMake(0, 0, ow, oh), img);
      if (CGImageRef scaled = CGBitmapContextCreateImage(ctx)) encoded = scaled;
      CGContextRelease(ctx);
    }
  }
  if (encoded == img) ow = W, oh = H;

  double q = std::clamp(quality, 10, 95) / 100.0;
  // Every object may fail to be made; CFRelease must never see a null one.
  CFNumberRef num = CFNumberCreate(nullptr, kCFNumberDoubleType, &q);
  const void* keys[] = {kCGImageDestinationLossyCompressionQuality};
  const void* values[] = {num};
  CFDictionaryRef props = num ? CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks)
                              : nullptr;
  CFMutableDataRef data = CFDataCreateMutable(nullptr, 0);
  CGImageDestinationRef dest =
      data ? CGImageDestinationCreateWithData(data, CFSTR("public.jpeg"), 1, nullptr) : nullptr;
  bool ok = false;
  if (dest) {
    CGImageDestinationAddImage(dest, encoded, props);  // no properties: the default quality
    ok = CGImageDestinationFinalize(dest);
    CFRelease(dest);
  }
  if (props) CFRelease(props);
  if (num) CFRelease(num);
  if (encoded != img) CGImageRelease(encoded);
  CGImageRelease(img);

  uint8_t* buf = nullptr;
  const CFIndex n = data ? CFDataGetLength(data) : 0;
  if (ok && n > 0 && n <= INT32_MAX) {
    buf = static_cast<uint8_t*>(std::malloc(size_t(n)));
    if (buf) std::memcpy(buf, CFDataGetBytePtr(data), size_t(n));
  }
  if (data) CFRelease(data);
  if (!buf) return -1;
  *jpeg = buf;
  *length = int32_t(n);
  if (outW) *outW = ow;
  if (outH) *outH = oh;
  return 0;
}

}  // namespace

extern "C" {

int32_t mm_capture_screen_jpeg(int32_t maxWidth, int32_t quality, uint8_t** jpeg, int32_t* length,
                               int32_t* logicalW, int32_t* logicalH, int32_t* outW, int32_t* outH) {
  return mm_capture_display_jpeg(nullptr, maxWidth, quality, jpeg, length, logicalW, logicalH, outW, outH);
}

int32_t mm_capture_display_jpeg(const char* displayId, int32_t maxWidth, int32_t quality, uint8_t** jpeg,
                                int32_t* length, int32_t* logicalW, int32_t* logicalH, int32_t* outW,
                                int32_t* outH) {
  if (jpeg) *jpeg = nullptr;
  for (int32_t* p : {length, logicalW, logicalH, outW, outH}) zero(p);
  CGDirectDisplayID display = 0;
  if (!jpeg || !length || !displayOf(displayId, &display)) return -1;
  return captureJPEG(display, maxWidth, quality, jpeg, length, logicalW, logicalH, outW, outH);
}

void mm_main_display_logical_size(double* width, double* height) {
  const CGRect b = CGDisplayBounds(CGMainDisplayID());
  if (width) *width = b.size.width;
  if (height) *height = b.size.height;
}

}  // extern "C"
