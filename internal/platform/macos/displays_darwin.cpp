// macOS: the displays (CoreGraphics' active display list), the pointer's position, and the
// display choice of the capture seams. Thin: the screen capture and the video source of this
// folder show the main display, so only the main display can be chosen here; the pointer's
// shape is not told (0), and the console draws its own arrow.
#include <ApplicationServices/ApplicationServices.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/platform/api/cursor.h"
#include "internal/base/text.h"
#include "internal/platform/api/display.h"
#include "internal/platform/api/screen.h"
#include "internal/platform/api/video_source.h"

namespace {

std::string idOf(CGDirectDisplayID d) { return std::to_string(d); }

// Null and empty name the main display, and so does the main display's own id.
bool isMain(const char* id) { return !id || !*id || idOf(CGMainDisplayID()) == id; }

}  // namespace

extern "C" int32_t mm_display_list(mm_display_info* out, int32_t max) {
  CGDirectDisplayID ids[32];
  uint32_t n = 0;
  if (CGGetActiveDisplayList(32, ids, &n) != kCGErrorSuccess) return 0;
  const CGDirectDisplayID mainId = CGMainDisplayID();
  std::stable_partition(ids, ids + n, [mainId](CGDirectDisplayID d) { return d == mainId; });
  for (uint32_t i = 0; out && i < n && int32_t(i) < max; ++i) {
    const CGRect b = CGDisplayBounds(ids[i]);
    mm_display_info& o = out[i];
    o = mm_display_info{};
    base::copyToCBuffer(idOf(ids[i]), "?", o.id, int(sizeof o.id));
    base::copyToCBuffer(i == 0 ? "основной дисплей" : "дисплей " + std::to_string(i + 1), "?", o.name, int(sizeof o.name));
    o.x = int32_t(b.origin.x);
    o.y = int32_t(b.origin.y);
    o.width = int32_t(b.size.width);
    o.height = int32_t(b.size.height);
    o.pixelWidth = int32_t(CGDisplayPixelsWide(ids[i]));
    o.pixelHeight = int32_t(CGDisplayPixelsHigh(ids[i]));
    // The current mode's pixels: CGDisplayPixelsWide answers in points on a Retina display.
    if (CGDisplayModeRef mode = CGDisplayCopyDisplayMode(ids[i])) {
      if (CGDisplayModeGetPixelWidth(mode) > 0 && CGDisplayModeGetPixelHeight(mode) > 0) {
        o.pixelWidth = int32_t(CGDisplayModeGetPixelWidth(mode));
        o.pixelHeight = int32_t(CGDisplayModeGetPixelHeight(mode));
      }
      CGDisplayModeRelease(mode);
    }
    o.scale = o.width > 0 ? double(o.pixelWidth) / o.width : 1;
    o.main = ids[i] == mainId ? 1 : 0;
  }
  return int32_t(n);
}

extern "C" int32_t mm_screen_reader_select(uint32_t, const char* displayId) { return isMain(displayId) ? 0 : -1; }

extern "C" int32_t mm_capture_display_jpeg(const char* displayId, int32_t maxWidth, int32_t quality, uint8_t** jpeg,
                                           int32_t* length, int32_t* logicalW, int32_t* logicalH, int32_t* outW,
                                           int32_t* outH) {
  if (!isMain(displayId)) {
    if (jpeg) *jpeg = nullptr;
    for (int32_t* p : {length, logicalW, logicalH, outW, outH}) {
      if (p) *p = 0;
    }
    return -1;
  }
  return mm_capture_screen_jpeg(maxWidth, quality, jpeg, length, logicalW, logicalH, outW, outH);
}

extern "C" void* mmws_capture_start_on(const char* displayId, int fps, int maxWidth, int bitrate, uint64_t handle,
                                       char* err, int errSize) {
  if (!isMain(displayId)) {
    if (err && errSize > 0) std::snprintf(err, size_t(errSize), "%s", "нет доступных дисплеев");
    return nullptr;
  }
  return mmws_capture_start(fps, maxWidth, bitrate, handle, err, errSize);
}

extern "C" int32_t mm_cursor_state(double* x, double* y, uint32_t* shape) {
  if (shape) *shape = 0;
  CGEventRef e = CGEventCreate(nullptr);
  if (!e) {
    if (x) *x = 0;
    if (y) *y = 0;
    return -1;
  }
  const CGPoint p = CGEventGetLocation(e);
  CFRelease(e);
  if (x) *x = p.x;
  if (y) *y = p.y;
  return 0;
}

// The shape is never told on this side (mm_cursor_state gives 0), so nobody asks for it.
extern "C" int32_t mm_cursor_image(uint8_t** rgba, int32_t*, int32_t*, int32_t*, int32_t*, uint32_t* shape) {
  if (rgba) *rgba = nullptr;
  if (shape) *shape = 0;
  return -1;
}
