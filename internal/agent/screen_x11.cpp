// Linux stand-in of the native screen capture: the root window of $DISPLAY, read through
// MIT-SHM (XShmGetImage) or, where shared memory is unavailable (a remote server), XGetImage.
// One X connection, opened on first use and again after the server went away; every call
// holds the connection's mutex, so captures from different threads never interleave.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/agent/screen_native.h"
#include "internal/agent/screen_scale.h"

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

// A view of the last grabbed picture, valid until the next grab.
struct Picture {
  const uint8_t* data = nullptr;
  int w = 0, h = 0;
  size_t pitch = 0;
};

class XCapture {
 public:
  ~XCapture() { close(); }

  // Grabs the whole root window; false when there is no display or the capture failed.
  bool grab(Picture& out) {
    if (!open()) return false;
    Window rootRet;
    int x, y;
    unsigned w, h, border, depth;
    gLastError.store(0);
    if (!XGetGeometry(dpy_, root_, &rootRet, &x, &y, &w, &h, &border, &depth) || lost() || w == 0 || h == 0 ||
        w > 32767 || h > 32767) {
      return false;
    }
    XImage* img = shmAvailable_ ? grabShared(int(w), int(h)) : nullptr;
    if (!img && !lost()) img = grabPlain(int(w), int(h));
    if (!img || lost()) return false;
    return view(img, out);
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
  std::vector<uint8_t>& scratch() { return scratch_; }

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
    return true;
  }

  void close() {
    dropShared();
    if (plain_) XDestroyImage(plain_);
    plain_ = nullptr;
    if (dpy_) {
      gOurDisplay.store(nullptr);
      XCloseDisplay(dpy_);
    }
    dpy_ = nullptr;
    dead_ = false;
    if (tj_) tjDestroy(tj_);
    tj_ = nullptr;
  }

  XImage* grabShared(int w, int h) {
    if (shared_ && (shared_->width != w || shared_->height != h)) dropShared();
    if (!shared_ && !attachShared(w, h)) {
      shmAvailable_ = false;  // e.g. a server on another machine: plain reads from now on
      return nullptr;
    }
    gLastError.store(0);
    if (!XShmGetImage(dpy_, root_, shared_, 0, 0, AllPlanes) || gLastError.load() != 0) return nullptr;
    return shared_;
  }

  bool attachShared(int w, int h) {
    XImage* img =
        XShmCreateImage(dpy_, visual_, unsigned(depth_), ZPixmap, nullptr, &shm_, unsigned(w), unsigned(h));
    if (!img) return false;
    shm_.shmid = shmget(IPC_PRIVATE, size_t(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      XDestroyImage(img);
      return false;
    }
    void* addr = shmat(shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      XDestroyImage(img);
      return false;
    }
    shm_.shmaddr = img->data = static_cast<char*>(addr);
    shm_.readOnly = False;
    gLastError.store(0);
    const bool attached = XShmAttach(dpy_, &shm_);
    XSync(dpy_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides have detached
    if (!attached || gLastError.load() != 0 || dead_) {
      shmdt(addr);
      img->data = nullptr;
      XDestroyImage(img);
      return false;
    }
    shared_ = img;
    return true;
  }

  void dropShared() {
    if (!shared_) return;
    if (dpy_ && !dead_) XShmDetach(dpy_, &shm_);
    shmdt(shm_.shmaddr);
    shared_->data = nullptr;
    XDestroyImage(shared_);
    shared_ = nullptr;
  }

  XImage* grabPlain(int w, int h) {
    if (plain_) XDestroyImage(plain_);
    gLastError.store(0);
    plain_ = XGetImage(dpy_, root_, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    if (plain_ && gLastError.load() != 0) {
      XDestroyImage(plain_);
      plain_ = nullptr;
    }
    return plain_;
  }

  // BGRX images are used in place; any other pixel format is converted into the scratch buffer.
  bool view(XImage* img, Picture& out) {
    out.w = img->width;
    out.h = img->height;
    if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
        img->green_mask == 0xFF00 && img->blue_mask == 0xFF) {
      out.data = reinterpret_cast<const uint8_t*>(img->data);
      out.pitch = size_t(img->bytes_per_line);
      return true;
    }
    if (img->red_mask == 0 || img->green_mask == 0 || img->blue_mask == 0) return false;  // palette visuals
    converted_.resize(size_t(out.w) * out.h * 4);
    auto channel = [](unsigned long px, unsigned long mask) {
      const int shift = std::countr_zero(mask);
      const unsigned long max = mask >> shift;
      return static_cast<uint8_t>(((px & mask) >> shift) * 255 / max);
    };
    uint8_t* p = converted_.data();
    for (int y = 0; y < out.h; ++y) {
      for (int x = 0; x < out.w; ++x, p += 4) {
        const unsigned long px = XGetPixel(img, x, y);
        p[0] = channel(px, img->blue_mask);
        p[1] = channel(px, img->green_mask);
        p[2] = channel(px, img->red_mask);
        p[3] = 255;
      }
    }
    out.data = converted_.data();
    out.pitch = size_t(out.w) * 4;
    return true;
  }

  Display* dpy_ = nullptr;
  bool dead_ = false;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool shmAvailable_ = false;
  XShmSegmentInfo shm_{};
  XImage* shared_ = nullptr;
  XImage* plain_ = nullptr;
  std::vector<uint8_t> converted_;
  std::vector<uint8_t> scratch_;
  tjhandle tj_ = nullptr;
};

std::mutex gMu;
XCapture& capture() {
  static XCapture c;  // guarded by gMu
  return c;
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
  if (!capture().grab(pic)) return -1;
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
                              int32_t* outW, int32_t* outH) {
  if (pixels) *pixels = nullptr;
  for (int32_t* p : {length, logicalW, logicalH, nativeW, nativeH, outW, outH}) zero(p);
  if (!pixels || !length) return -1;

  std::unique_lock lk(gMu);
  XCapture& c = capture();
  Picture pic;
  if (!c.grab(pic)) return -1;
  int ow, oh;
  agent::scaledSize(pic.w, pic.h, maxWidth, ow, oh);
  const size_t bytes = size_t(ow) * oh * 4;
  if (bytes > size_t(INT32_MAX)) return -1;
  const uint8_t* out = pic.data;  // the shared-memory image itself when it has the right shape
  if (ow != pic.w || oh != pic.h || pic.pitch != size_t(pic.w) * 4) {
    auto& scaled = c.scratch();
    scaled.resize(bytes);
    agent::scaleBGRA(pic.data, pic.w, pic.h, pic.pitch, scaled.data(), ow, oh, highQuality != 0);
    out = scaled.data();
  }
  *pixels = out;
  *length = int32_t(bytes);
  if (logicalW) *logicalW = pic.w;
  if (logicalH) *logicalH = pic.h;
  if (nativeW) *nativeW = pic.w;
  if (nativeH) *nativeH = pic.h;
  if (outW) *outW = ow;
  if (outH) *outH = oh;
  lk.release();  // held until mm_release_screen_bgra
  return 0;
}

void mm_release_screen_bgra(void) { gMu.unlock(); }

int32_t mm_capture_screen_jpeg(int32_t maxWidth, int32_t quality, uint8_t** jpeg, int32_t* length,
                               int32_t* logicalW, int32_t* logicalH, int32_t* outW, int32_t* outH) {
  if (jpeg) *jpeg = nullptr;
  for (int32_t* p : {length, logicalW, logicalH, outW, outH}) zero(p);
  if (!jpeg || !length) return -1;

  std::lock_guard g(gMu);
  XCapture& c = capture();
  Picture pic;
  if (!c.grab(pic)) return -1;
  int ow, oh;
  agent::scaledSize(pic.w, pic.h, maxWidth, ow, oh);
  const uint8_t* src = pic.data;
  size_t pitch = pic.pitch;
  if (ow != pic.w || oh != pic.h) {
    auto& scaled = c.scratch();
    scaled.resize(size_t(ow) * oh * 4);
    agent::scaleBGRA(pic.data, pic.w, pic.h, pic.pitch, scaled.data(), ow, oh, quality > 79);
    src = scaled.data();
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
