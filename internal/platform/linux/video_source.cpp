// The native source on X11: the root window of $DISPLAY through MIT-SHM, grabbed only when
// the DAMAGE extension reports a change, encoded with openh264.
// Our headers first: Xlib defines Status (and more) as macros.
#include "internal/base/text.h"
#include "internal/webrtc/encoder.h"
#include "internal/platform/api/video_source.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <wels/codec_api.h>

#include <cstring>
#include <mutex>
#include <set>

namespace webrtcstream {
namespace {

constexpr const char* kNoDisplay = "нет доступных дисплеев";
constexpr const char* kCaptureFailed = "захват экрана не запустился";

// X errors on our own connections are recorded instead of ending the process; others go to
// the handler that was installed before ours.
struct ErrorTrap {
  std::mutex mu;
  std::set<Display*> displays;  // guarded by mu
  std::set<Display*> failed;    // guarded by mu
  XErrorHandler previous = nullptr;
  bool installed = false;
};
ErrorTrap& trap() {
  static ErrorTrap t;
  return t;
}
int onXError(Display* dpy, XErrorEvent* ev) {
  auto& t = trap();
  XErrorHandler prev;
  {
    std::lock_guard g(t.mu);
    if (t.displays.count(dpy)) {
      t.failed.insert(dpy);
      return 0;
    }
    prev = t.previous;
  }
  return prev ? prev(dpy, ev) : 0;
}

class X11Screen {
 public:
  ~X11Screen() {
    if (!dpy_) return;
    if (damage_) XDamageDestroy(dpy_, damage_);
    if (img_) {
      if (shm_.shmaddr) XShmDetach(dpy_, &shm_);
      XDestroyImage(img_);  // frees the XImage; the segment is released below
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    XCloseDisplay(dpy_);
    auto& t = trap();
    std::lock_guard g(t.mu);
    t.displays.erase(dpy_);
    t.failed.erase(dpy_);
  }

  static base::Result<std::unique_ptr<X11Screen>> open() {
    auto s = std::unique_ptr<X11Screen>(new X11Screen);
    s->dpy_ = XOpenDisplay(nullptr);
    if (!s->dpy_) return base::fail(kNoDisplay);
    {
      auto& t = trap();
      std::lock_guard g(t.mu);
      if (!t.installed) {
        t.previous = XSetErrorHandler(onXError);
        t.installed = true;
      }
      t.displays.insert(s->dpy_);
    }
    Display* d = s->dpy_;
    s->root_ = DefaultRootWindow(d);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, s->root_, &attrs) || attrs.depth < 24) return base::fail(kNoDisplay);
    s->width_ = attrs.width;
    s->height_ = attrs.height;
    Visual* visual = attrs.visual;
    if (XShmQueryExtension(d)) {
      s->img_ = XShmCreateImage(d, visual, attrs.depth, ZPixmap, nullptr, &s->shm_, s->width_, s->height_);
      if (s->img_) {
        s->shm_.shmid = shmget(IPC_PRIVATE, size_t(s->img_->bytes_per_line) * s->img_->height, IPC_CREAT | 0600);
        if (s->shm_.shmid >= 0) {
          void* addr = shmat(s->shm_.shmid, nullptr, 0);
          shmctl(s->shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
          if (addr != reinterpret_cast<void*>(-1)) {
            s->shm_.shmaddr = s->img_->data = static_cast<char*>(addr);
            s->shm_.readOnly = False;
            if (!XShmAttach(d, &s->shm_)) return base::fail(kCaptureFailed);
            XSync(d, False);
          }
        }
      }
    }
    if (!s->shm_.shmaddr && s->img_) {
      XDestroyImage(s->img_);
      s->img_ = nullptr;
    }
    int errBase = 0;
    if (XDamageQueryExtension(d, &s->damageEvent_, &errBase)) {
      s->damage_ = XDamageCreate(d, s->root_, XDamageReportNonEmpty);
    }
    XSync(d, False);
    if (s->failedNow()) return base::fail(kCaptureFailed);
    return s;
  }

  int width() const { return width_; }
  int height() const { return height_; }

  // Called on the encoder's queue only (one thread at a time uses the connection).
  base::Result<std::optional<BgraView>> grab() {
    if (damage_ && grabbed_) {
      bool damaged = false;
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == damageEvent_ + XDamageNotify) damaged = true;
      }
      if (!damaged) return std::optional<BgraView>{};
    }
    if (damage_) XDamageSubtract(dpy_, damage_, None, None);  // before the grab: no change is missed
    if (img_) {
      if (!XShmGetImage(dpy_, root_, img_, 0, 0, AllPlanes) || failedNow()) return base::fail(kCaptureFailed);
    } else {
      if (plain_) XDestroyImage(plain_);
      plain_ = XGetImage(dpy_, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
      if (!plain_ || failedNow()) return base::fail(kCaptureFailed);
    }
    XImage* im = img_ ? img_ : plain_;
    if (im->bits_per_pixel != 32) return base::fail(kCaptureFailed);
    grabbed_ = true;
    return std::optional<BgraView>{
        BgraView{reinterpret_cast<const uint8_t*>(im->data), width_, height_, im->bytes_per_line}};
  }

 private:
  X11Screen() { std::memset(&shm_, 0, sizeof shm_); }
  bool failedNow() {
    XSync(dpy_, False);
    auto& t = trap();
    std::lock_guard g(t.mu);
    return t.failed.count(dpy_) > 0;
  }

  Display* dpy_ = nullptr;
  Window root_ = 0;
  int width_ = 0, height_ = 0;
  XShmSegmentInfo shm_;
  XImage* img_ = nullptr;    // the shared-memory image
  XImage* plain_ = nullptr;  // without MIT-SHM: the last XGetImage
  int damageEvent_ = 0;
  Damage damage_ = 0;
  bool grabbed_ = false;
};

void copyError(const std::string& text, char* err, int errSize) {
  if (!err || errSize < 1) return;
  std::string_view t = base::validUTF8(text) ? std::string_view(text) : std::string_view("ошибка");
  t = base::cutUTF8(t, size_t(errSize - 1));
  std::memcpy(err, t.data(), t.size());
  err[t.size()] = 0;
}

}  // namespace
}  // namespace webrtcstream

using namespace webrtcstream;

extern "C" int mmws_supported(void) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  XCloseDisplay(d);
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return 0;
  WelsDestroySVCEncoder(enc);
  return 1;
}

extern "C" void* mmws_capture_start(int fps, int maxWidth, int bitrate, uint64_t handle, char* err, int errSize) {
  auto screen = X11Screen::open();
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
  std::shared_ptr<X11Screen> s = std::move(*screen);
  CaptureOps ops{[s] { return s->grab(); }};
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
