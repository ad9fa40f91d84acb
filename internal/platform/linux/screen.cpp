// Linux stand-in of the native screen capture: the root window of $DISPLAY, read through
// MIT-SHM (XShmGetImage) or, where shared memory is unavailable (a remote server), XGetImage.
// One X connection, opened on first use and again after the server went away; every call
// holds the connection's mutex, so captures from different threads never interleave. Pictures
// go into a few buffer slots, so a borrowed one stays intact while the next is taken, and the
// DAMAGE extension tells what was drawn between two borrows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/platform/api/screen.h"
#include "internal/platform/common/screen_scale.h"

// Xlib's own I/O error handler (declared in Xlibint.h, whose min/max macros break C++ headers).
extern "C" int _XDefaultIOError(Display*);

namespace {

// Xlib's error handler is process-wide: ours records errors of our own connection (the
// request that caused one then fails) and hands every other connection's errors to whatever
// handler was installed before, so other modules keep the behaviour they chose.
std::atomic<Display*> gOurDisplay{nullptr};
std::atomic<int> gLastError{0};
XErrorHandler gPreviousHandler = nullptr;
std::once_flag gHandlerOnce;

int onXError(Display* d, XErrorEvent* e) {
  if (d == gOurDisplay.load()) {
    gLastError.store(e->error_code);
    return 0;
  }
  return gPreviousHandler ? gPreviousHandler(d, e) : 0;
}

// Xlib's default I/O error handler exits the process before any display's exit handler is
// asked. Ours returns, so what happens is each connection's own choice: ours (and any that
// set an exit handler) carry on, the rest still exit through Xlib's default exit handler. A
// handler someone else installed keeps being called.
XIOErrorHandler gPreviousIOHandler = nullptr;
int onXIOError(Display* d) {
  if (d != gOurDisplay.load() && gPreviousIOHandler && gPreviousIOHandler != _XDefaultIOError) {
    return gPreviousIOHandler(d);
  }
  return 0;
}

// A view of a grabbed picture, valid while its slot is not grabbed into again.
struct Picture {
  const uint8_t* data = nullptr;
  int w = 0, h = 0;
  size_t pitch = 0;
};

// One capture buffer: the shared-memory image the server writes into (or the last plain
// XGetImage), and the pixels made from it when it is not BGRX without gaps or is scaled.
struct Slot {
  XShmSegmentInfo shm{};
  XImage* shared = nullptr;
  XImage* plain = nullptr;
  std::vector<uint8_t> converted, scaled;
  uint32_t lentAs = 0;  // the borrow it is lent to, 0 when free
  bool stale = false;   // its connection is gone: freed once the borrow comes back
};

class XCapture {
 public:
  // Grabs the whole root window into a slot no borrow holds; false when there is no display
  // or the capture failed.
  bool grab(Picture& out, Slot*& slot) {
    if (!open()) return false;
    slot = &freeSlot();
    Window rootRet;
    int x, y;
    unsigned w, h, border, depth;
    gLastError.store(0);
    if (!XGetGeometry(dpy_, root_, &rootRet, &x, &y, &w, &h, &border, &depth) || lost() || w == 0 || h == 0 ||
        w > 32767 || h > 32767) {
      return false;
    }
    XImage* img = shmAvailable_ ? grabShared(*slot, int(w), int(h)) : nullptr;
    if (!img && !lost()) img = grabPlain(*slot, int(w), int(h));
    if (!img || lost()) return false;
    return view(*slot, img, out);
  }

  // What was drawn since the last call, as a bounding box in `box` (empty: nothing); false
  // when the server cannot tell. Called right after a borrow's grab, so the difference of two
  // borrowed pictures lies in the union of the boxes reported after each of them: drawing
  // between a grab and the report that follows it is in the earlier box, drawing after the
  // report in the later one.
  // The connection is not closed here even when it broke: the grabbed slot is still in use.
  bool damage(XRectangle& box) {
    box = {};
    if (!damage_ || !dpy_ || dead_) return false;
    gLastError.store(0);
    XDamageSubtract(dpy_, damage_, None, region_);
    int n = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(dpy_, region_, &n, &bounds);
    if (rects) XFree(rects);
    // The notifications only say "something was drawn": drop what has arrived.
    while (!dead_ && XEventsQueued(dpy_, QueuedAlready) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
    }
    if (dead_ || gLastError.load() != 0) return false;
    if (n > 0) box = bounds;
    return true;
  }

  // Gives a borrowed slot back.
  void release(uint32_t borrow) {
    for (auto& s : slots_) {
      if (borrow == 0 || s->lentAs != borrow) continue;
      s->lentAs = 0;
      if (s->stale) freeSlot(*s);
    }
  }

  uint32_t nextBorrow() {
    if (++borrows_ == 0) ++borrows_;
    return borrows_;
  }

  // The size of the root window, 0 × 0 without a display.
  void size(int& w, int& h) {
    w = h = 0;
    if (!open()) return;
    Window rootRet;
    int x, y;
    unsigned uw, uh, border, depth;
    gLastError.store(0);
    if (XGetGeometry(dpy_, root_, &rootRet, &x, &y, &uw, &uh, &border, &depth) && !lost()) {
      w = int(uw);
      h = int(uh);
    }
  }

  tjhandle jpeg() {
    if (!tj_) tj_ = tjInitCompress();
    return tj_;
  }

  // The damage chain of the borrows: what the previous borrow was, for the next one's box.
  struct Chain {
    uint32_t borrow = 0;  // the previous borrow, 0 when the chain is broken
    int w = 0, h = 0;     // its picture, unscaled
    XRectangle box{};     // the damage reported after it
  } chain;

 private:
  // Called by Xlib instead of exit() when the connection breaks (libX11 1.7+).
  static void onIOExit(Display*, void* self) { static_cast<XCapture*>(self)->dead_ = true; }

  bool lost() {
    if (dead_) close();
    return dpy_ == nullptr;
  }

  bool open() {
    if (dead_) close();
    if (dpy_) return true;
    std::call_once(gHandlerOnce, [] {
      gPreviousHandler = XSetErrorHandler(onXError);
      gPreviousIOHandler = XSetIOErrorHandler(onXIOError);
    });
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XSetIOErrorExitHandler(d, onIOExit, this);
    dpy_ = d;
    gOurDisplay.store(d);
    const int screen = DefaultScreen(d);
    root_ = RootWindow(d, screen);
    visual_ = DefaultVisual(d, screen);
    depth_ = DefaultDepth(d, screen);
    shmAvailable_ = XShmQueryExtension(d);
    openDamage();
    return true;
  }

  // Without DAMAGE (or XFixes for its regions) nothing is known and every frame is compared.
  void openDamage() {
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(dpy_, &event, &error) || !XDamageQueryVersion(dpy_, &major, &minor) ||
        !XFixesQueryExtension(dpy_, &event, &error) || !XFixesQueryVersion(dpy_, &major, &minor) || major < 2) {
      return;
    }
    gLastError.store(0);
    damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(dpy_, nullptr, 0);
    XSync(dpy_, False);
    if (gLastError.load() != 0 || dead_) damage_ = 0;  // the server frees what it made with the connection
  }

  void close() {
    for (auto& s : slots_) {
      if (s->shared && dpy_ && !dead_) XShmDetach(dpy_, &s->shm);
      if (s->lentAs) {
        s->stale = true;  // the borrower still reads it
      } else {
        freeSlot(*s);
      }
    }
    if (dpy_) {
      gOurDisplay.store(nullptr);
      XCloseDisplay(dpy_);
    }
    dpy_ = nullptr;
    dead_ = false;
    damage_ = 0;
    region_ = 0;
    chain = {};
    if (tj_) tjDestroy(tj_);
    tj_ = nullptr;
  }

  // A slot no borrow holds; a new one when all are held (each holder keeps at most one
  // between its captures, so there are rarely more than two or three).
  Slot& freeSlot() {
    for (auto& s : slots_) {
      if (!s->lentAs) return *s;
    }
    return *slots_.emplace_back(std::make_unique<Slot>());
  }

  // Frees a slot's buffers; the server side of its segment is already detached or gone.
  static void freeSlot(Slot& s) {
    if (s.shared) {
      shmdt(s.shm.shmaddr);
      s.shared->data = nullptr;
      XDestroyImage(s.shared);
    }
    if (s.plain) XDestroyImage(s.plain);
    s = Slot{};
  }

  XImage* grabShared(Slot& s, int w, int h) {
    if (s.shared && (s.shared->width != w || s.shared->height != h)) {
      XShmDetach(dpy_, &s.shm);
      freeSlot(s);
    }
    if (!s.shared && !attachShared(s, w, h)) {
      shmAvailable_ = false;  // e.g. a server on another machine: plain reads from now on
      return nullptr;
    }
    gLastError.store(0);
    if (!XShmGetImage(dpy_, root_, s.shared, 0, 0, AllPlanes) || gLastError.load() != 0) return nullptr;
    return s.shared;
  }

  // The image keeps a pointer to the slot's segment info (XShmGetImage reads it from there).
  bool attachShared(Slot& s, int w, int h) {
    s.shm = XShmSegmentInfo{};
    XShmSegmentInfo& shm = s.shm;
    XImage* img =
        XShmCreateImage(dpy_, visual_, unsigned(depth_), ZPixmap, nullptr, &shm, unsigned(w), unsigned(h));
    if (!img) return false;
    shm.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      XDestroyImage(img);
      return false;
    }
    void* addr = shmat(shm.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm.shmid, IPC_RMID, nullptr);
      XDestroyImage(img);
      return false;
    }
    shm.shmaddr = img->data = static_cast<char*>(addr);
    shm.readOnly = False;
    gLastError.store(0);
    const bool attached = XShmAttach(dpy_, &shm);
    XSync(dpy_, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once both sides have detached
    if (!attached || gLastError.load() != 0 || dead_) {
      shmdt(addr);
      img->data = nullptr;
      XDestroyImage(img);
      return false;
    }
    s.shared = img;
    return true;
  }

  XImage* grabPlain(Slot& s, int w, int h) {
    if (s.plain) XDestroyImage(s.plain);
    gLastError.store(0);
    s.plain = XGetImage(dpy_, root_, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (s.plain && gLastError.load() != 0) {
      XDestroyImage(s.plain);
      s.plain = nullptr;
    }
    return s.plain;
  }

  // BGRX images are used in place; any other pixel format is converted into the slot.
  static bool view(Slot& s, XImage* img, Picture& out) {
    out.w = img->width;
    out.h = img->height;
    if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
        img->green_mask == 0xFF00 && img->blue_mask == 0xFF) {
      out.data = reinterpret_cast<const uint8_t*>(img->data);
      out.pitch = size_t(img->bytes_per_line);
      return true;
    }
    if (img->red_mask == 0 || img->green_mask == 0 || img->blue_mask == 0) return false;  // palette visuals
    s.converted.resize(size_t(out.w) * out.h * 4);
    auto channel = [](unsigned long px, unsigned long mask) {
      const int shift = std::countr_zero(mask);
      const unsigned long max = mask >> shift;
      return static_cast<uint8_t>(((px & mask) >> shift) * 255 / max);
    };
    uint8_t* p = s.converted.data();
    for (int y = 0; y < out.h; ++y) {
      for (int x = 0; x < out.w; ++x, p += 4) {
        const unsigned long px = XGetPixel(img, x, y);
        p[0] = channel(px, img->blue_mask);
        p[1] = channel(px, img->green_mask);
        p[2] = channel(px, img->red_mask);
        p[3] = 255;
      }
    }
    out.data = s.converted.data();
    out.pitch = size_t(out.w) * 4;
    return true;
  }

  Display* dpy_ = nullptr;
  bool dead_ = false;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool shmAvailable_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;
  uint32_t borrows_ = 0;
  tjhandle tj_ = nullptr;
};

std::mutex gMu;
XCapture& capture() {
  // Guarded by gMu. Never destroyed: a borrowed picture may come back from a static object's
  // destructor at exit; the process's end closes the connection.
  static XCapture* c = new XCapture;
  return *c;
}

void zero(int32_t* p) {
  if (p) *p = 0;
}

}  // namespace

extern "C" {

int32_t mm_capture_screen_bgra(int32_t maxWidth, int32_t highQuality, uint8_t** pixels, int32_t* length,
                               int32_t* logicalW, int32_t* logicalH, int32_t* nativeW, int32_t* nativeH,
                               int32_t* outW, int32_t* outH) {
  if (pixels) *pixels = nullptr;
  for (int32_t* p : {length, logicalW, logicalH, nativeW, nativeH, outW, outH}) zero(p);
  if (!pixels || !length) return -1;

  std::lock_guard g(gMu);
  Picture pic;
  Slot* slot = nullptr;
  if (!capture().grab(pic, slot)) return -1;
  int ow, oh;
  agent::scaledSize(pic.w, pic.h, maxWidth, ow, oh);
  const size_t bytes = size_t(ow) * oh * 4;
  if (bytes > size_t(INT32_MAX)) return -1;
  auto* buf = static_cast<uint8_t*>(std::malloc(bytes));
  if (!buf) return -1;
  agent::scaleBGRA(pic.data, pic.w, pic.h, pic.pitch, buf, ow, oh, highQuality != 0);

  *pixels = buf;
  *length = int32_t(bytes);
  if (logicalW) *logicalW = pic.w;  // X11 has no points: logical size = pixel size
  if (logicalH) *logicalH = pic.h;
  if (nativeW) *nativeW = pic.w;
  if (nativeH) *nativeH = pic.h;
  if (outW) *outW = ow;
  if (outH) *outH = oh;
  return 0;
}

int32_t mm_borrow_screen_bgra(int32_t maxWidth, int32_t highQuality, const uint8_t** pixels, int32_t* length,
                              int32_t* logicalW, int32_t* logicalH, int32_t* nativeW, int32_t* nativeH,
                              int32_t* outW, int32_t* outH, uint32_t* borrow, int32_t changed[4]) {
  if (pixels) *pixels = nullptr;
  for (int32_t* p : {length, logicalW, logicalH, nativeW, nativeH, outW, outH}) zero(p);
  if (borrow) *borrow = 0;
  if (changed) changed[0] = changed[1] = changed[3] = 0, changed[2] = -1;
  if (!pixels || !length || !borrow) return -1;

  std::lock_guard g(gMu);
  XCapture& c = capture();
  Picture pic;
  Slot* slot = nullptr;
  if (!c.grab(pic, slot)) {
    c.chain = {};  // what was drawn meanwhile is unknown once a picture is missing
    return -1;
  }
  int ow, oh;
  agent::scaledSize(pic.w, pic.h, maxWidth, ow, oh);
  const size_t bytes = size_t(ow) * oh * 4;
  if (bytes > size_t(INT32_MAX)) return -1;
  const bool scaled = ow != pic.w || oh != pic.h;
  const uint8_t* out = pic.data;  // the shared-memory image itself when it has the right shape
  if (scaled || pic.pitch != size_t(pic.w) * 4) {
    slot->scaled.resize(bytes);
    agent::scaleBGRA(pic.data, pic.w, pic.h, pic.pitch, slot->scaled.data(), ow, oh, highQuality != 0);
    out = slot->scaled.data();
  }

  // The box is only known between two unscaled pictures of the same size in a row; a scaled
  // picture's pixels mix their neighbours.
  const uint32_t id = c.nextBorrow();
  XRectangle box;
  const bool known = c.damage(box);
  const XCapture::Chain before = c.chain;
  c.chain = known && !scaled ? XCapture::Chain{id, pic.w, pic.h, box} : XCapture::Chain{};
  if (changed && c.chain.borrow && before.borrow && before.borrow + 1 == id && before.w == pic.w &&
      before.h == pic.h) {
    auto unite = [](const XRectangle& a, const XRectangle& b) {
      if (a.width == 0 || a.height == 0) return b;
      if (b.width == 0 || b.height == 0) return a;
      const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
      const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
      return XRectangle{short(x0), short(y0), static_cast<unsigned short>(x1 - x0),
                        static_cast<unsigned short>(y1 - y0)};
    };
    const XRectangle u = unite(before.box, box);
    changed[0] = u.x;
    changed[1] = u.y;
    changed[2] = u.width;
    changed[3] = u.height;
  }

  slot->lentAs = id;
  *borrow = id;
  *pixels = out;
  *length = int32_t(bytes);
  if (logicalW) *logicalW = pic.w;
  if (logicalH) *logicalH = pic.h;
  if (nativeW) *nativeW = pic.w;
  if (nativeH) *nativeH = pic.h;
  if (outW) *outW = ow;
  if (outH) *outH = oh;
  return 0;
}

void mm_release_screen_bgra(uint32_t borrow) {
  std::lock_guard g(gMu);
  capture().release(borrow);
}

int32_t mm_capture_screen_jpeg(int32_t maxWidth, int32_t quality, uint8_t** jpeg, int32_t* length,
                               int32_t* logicalW, int32_t* logicalH, int32_t* outW, int32_t* outH) {
  if (jpeg) *jpeg = nullptr;
  for (int32_t* p : {length, logicalW, logicalH, outW, outH}) zero(p);
  if (!jpeg || !length) return -1;

  std::lock_guard g(gMu);
  XCapture& c = capture();
  Picture pic;
  Slot* slot = nullptr;
  if (!c.grab(pic, slot)) return -1;
  int ow, oh;
  agent::scaledSize(pic.w, pic.h, maxWidth, ow, oh);
  const uint8_t* src = pic.data;
  size_t pitch = pic.pitch;
  if (ow != pic.w || oh != pic.h) {
    slot->scaled.resize(size_t(ow) * oh * 4);
    agent::scaleBGRA(pic.data, pic.w, pic.h, pic.pitch, slot->scaled.data(), ow, oh, quality > 79);
    src = slot->scaled.data();
    pitch = size_t(ow) * 4;
  }
  tjhandle tj = c.jpeg();
  if (!tj) return -1;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj, src, ow, int(pitch), oh, TJPF_BGRX, &out, &size, TJSAMP_420,
                  std::clamp(quality, 10, 95), 0) != 0 ||
      size > unsigned(INT32_MAX)) {
    tjFree(out);
    return -1;
  }
  auto* buf = static_cast<uint8_t*>(std::malloc(size));
  if (!buf) {
    tjFree(out);
    return -1;
  }
  std::memcpy(buf, out, size);
  tjFree(out);

  *jpeg = buf;
  *length = int32_t(size);
  if (logicalW) *logicalW = pic.w;
  if (logicalH) *logicalH = pic.h;
  if (outW) *outW = ow;
  if (outH) *outH = oh;
  return 0;
}

void mm_main_display_logical_size(double* width, double* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  std::lock_guard g(gMu);
  int w, h;
  capture().size(w, h);
  if (width) *width = w;
  if (height) *height = h;
}

}  // extern "C"
