// The pointer's position and shape on X11, through XFixes, which tells both (and a serial
// number of the shape) in one request. One connection of its own, opened on first use and
// again after the server went away.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "internal/base/mutex.h"
#include "internal/platform/api/cursor.h"
#include "internal/platform/linux/display.h"

namespace {

base::Mutex gMu;
std::unique_ptr<platform::x11::Connection> gConn GUARDED_BY(gMu);

struct Image {
  XFixesCursorImage* img = nullptr;
  ~Image() {
    if (img) XFree(img);
  }
};

// The current cursor image, or null.
bool fetch(Image& out) REQUIRES(gMu) {
  if (gConn && gConn->broken()) gConn.reset();
  if (!gConn) {
    gConn = platform::x11::Connection::open();
    if (!gConn) return false;
    int event = 0, error = 0;
    if (!XFixesQueryExtension(gConn->display(), &event, &error)) {
      gConn.reset();
      return false;
    }
  }
  platform::x11::ErrorTrap trap(*gConn);
  out.img = XFixesGetCursorImage(gConn->display());
  return out.img && !trap.failed();
}

}  // namespace

extern "C" int32_t mm_cursor_state(double* x, double* y, uint32_t* shape) {
  if (x) *x = 0;
  if (y) *y = 0;
  if (shape) *shape = 0;
  base::MutexLock g(gMu);
  Image i;
  if (!fetch(i)) return -1;
  if (x) *x = i.img->x;
  if (y) *y = i.img->y;
  if (shape) *shape = uint32_t(i.img->cursor_serial);
  return 0;
}

extern "C" int32_t mm_cursor_image(uint8_t** rgba, int32_t* width, int32_t* height, int32_t* hotX, int32_t* hotY,
                                   uint32_t* shape) {
  if (rgba) *rgba = nullptr;
  for (int32_t* p : {width, height, hotX, hotY}) {
    if (p) *p = 0;
  }
  if (shape) *shape = 0;
  if (!rgba) return -1;
  base::MutexLock g(gMu);
  Image i;
  if (!fetch(i) || i.img->width == 0 || i.img->height == 0 || i.img->width > 256 || i.img->height > 256) return -1;
  const size_t n = size_t(i.img->width) * i.img->height;
  auto* out = static_cast<uint8_t*>(std::malloc(n * 4));
  if (!out) return -1;
  // ARGB in the low 32 bits of each long, premultiplied: undone for straight alpha.
  for (size_t k = 0; k < n; ++k) {
    const unsigned long p = i.img->pixels[k];
    const unsigned a = (p >> 24) & 0xFF;
    auto straight = [a](unsigned c) { return uint8_t(a ? std::min(255u, (c * 255 + a / 2) / a) : 0); };
    out[k * 4 + 0] = straight((p >> 16) & 0xFF);
    out[k * 4 + 1] = straight((p >> 8) & 0xFF);
    out[k * 4 + 2] = straight(p & 0xFF);
    out[k * 4 + 3] = uint8_t(a);
  }
  *rgba = out;
  if (width) *width = i.img->width;
  if (height) *height = i.img->height;
  if (hotX) *hotX = i.img->xhot;
  if (hotY) *hotY = i.img->yhot;
  if (shape) *shape = uint32_t(i.img->cursor_serial);
  return 0;
}
