// macOS: the displays (CoreGraphics' active display list, the main one first; their ids are
// the display numbers, which the capture seams in screen.cpp and source_darwin.mm take) and the
// pointer's position. The pointer's shape is not told (0): the console draws its own arrow.
#include <ApplicationServices/ApplicationServices.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/platform/api/cursor.h"
#include "internal/base/text.h"
#include "internal/platform/api/display.h"

namespace {

std::string idOf(CGDirectDisplayID d) { return std::to_string(d); }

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
