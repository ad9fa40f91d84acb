// Linux stand-in of the native screen capture: the root window of $DISPLAY, read through
// MIT-SHM (XShmGetImage) or, where shared memory is unavailable (a remote server), XGetImage.
// One X connection, opened on first use and again after the server went away; every call
// holds the connection's mutex, so captures from different threads never interleave. Pictures
// go into a few buffer slots, so a borrowed one stays intact while the next is taken, and the
// DAMAGE extension tells what was drawn between two borrows of the same reader. Every reader
// (the relay stream, each H.264 source) borrows from this one capture.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/platform/api/screen.h"
#include "internal/platform/common/screen_scale.h"
#include "internal/platform/linux/change_ledger.h"
#include "internal/platform/linux/display.h"
#include "internal/platform/linux/displays.h"

namespace {

using platform::x11::ErrorTrap;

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

// A rectangle of the root window.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

class XCapture {
 public:
  // Grabs the display `reader` has selected (the main one for reader -1) into a slot no borrow
  // holds; false when there is no display or the capture failed. `rect` is where it lies.
  bool grab(Picture& out, Slot*& slot, int64_t reader, Rect& rect) {
    if (!open()) return false;
    slot = &freeSlot();
    if (!displayRect(reader < 0 ? std::string() : selected_[uint32_t(reader)], rect) || lost() || rect.w > 32767 ||
        rect.h > 32767) {
      return false;
    }
    XImage* img = shmAvailable_ ? grabShared(*slot, rect) : nullptr;
    if (!img && !lost()) img = grabPlain(*slot, rect);
    if (!img || lost()) return false;
    return view(*slot, img, out);
  }

  // Where display `id` lies (the main one when empty or gone); false without any display.
  bool displayRect(const std::string& id, Rect& rect) {
    if (!open()) return false;
    const auto& list = monitorList(false);
    const platform::x11::Monitor* m = platform::x11::findMonitor(list, id);
    if (!m) m = platform::x11::findMonitor(list, "");
    if (!m) return false;
    rect = Rect{m->x, m->y, m->w, m->h};
    return true;
  }

  // mm_screen_reader_select; false for an unknown id.
  bool select(uint32_t reader, const std::string& id) {
    if (!id.empty()) {
      if (!open()) return false;
      if (!platform::x11::findMonitor(monitorList(true), id)) return false;
    }
    if (selected_[reader] != id) changes.missed(reader);  // its boxes were told of another rectangle
    selected_[reader] = id;
    return true;
  }

  // The rectangle of the reader's last picture: a picture of another one has no change box.
  Rect& lastRect(uint32_t reader) { return lastRect_[reader]; }

  // Tells the ledger what was drawn since the last report: a bounding box (empty: nothing),
  // or that the server cannot tell. Made right after each borrow's grab (see ChangeLedger).
  // The connection is not closed here even when it broke: the grabbed slot is still in use.
  void reportDamage() {
    changes.report(damage());
  }

  // Whether reader `reader` may see a change since its last borrow, asking the display first
  // when nothing is known to have changed yet.
  bool mayHaveChanged(uint32_t reader) {
    if (changes.mayHaveChanged(reader)) return true;
    if (!open()) return true;
    reportDamage();
    return changes.mayHaveChanged(reader);
  }

  // Gives a borrowed slot back.
  void release(uint32_t borrow) {
    for (auto& s : slots_) {
      if (borrow == 0 || s->lentAs != borrow) continue;
      s->lentAs = 0;
      if (s->stale) freeSlot(*s);
    }
  }

  // The size of the main display, 0 × 0 without a display.
  void size(int& w, int& h) {
    w = h = 0;
    Rect r;
    if (displayRect("", r) && !lost()) {
      w = r.w;
      h = r.h;
    }
  }

  tjhandle jpeg() {
    if (!tj_) tj_ = tjInitCompress();
    return tj_;
  }

  // The readers' accounts of what changed between their borrows.
  platform::ChangeLedger changes;

 private:
  Display* dpy() const { return conn_->display(); }
  bool broken() const { return !conn_ || conn_->broken(); }

  bool lost() {
    if (conn_ && conn_->broken()) close();
    return conn_ == nullptr;
  }

  // The monitors, asked for again at most once a second (or now when `fresh`): input asks for
  // the main display's size with every event, and each ask costs several round trips. A
  // monitor added or moved shows within that second.
  const std::vector<platform::x11::Monitor>& monitorList(bool fresh) {
    const auto now = std::chrono::steady_clock::now();
    if (fresh || !monitorsAt_ || now - *monitorsAt_ >= std::chrono::seconds(1)) {
      monitors_ = platform::x11::monitors(dpy(), root_);
      monitorsAt_ = now;
    }
    return monitors_;
  }

  bool open() {
    if (conn_ && conn_->broken()) close();
    if (conn_) return true;
    monitorsAt_.reset();  // another connection, perhaps another server
    conn_ = platform::x11::Connection::open();
    if (!conn_) return false;
    Display* d = dpy();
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
    Display* d = dpy();
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(d, &event, &error) || !XDamageQueryVersion(d, &major, &minor) ||
        !XFixesQueryExtension(d, &event, &error) || !XFixesQueryVersion(d, &major, &minor) || major < 2) {
      return;
    }
    ErrorTrap trap(*conn_);
    damage_ = XDamageCreate(d, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(d, nullptr, 0);
    if (trap.syncFailed()) damage_ = 0;  // the server frees what it made with the connection
  }

  // What was drawn since the last call as a bounding box (empty: nothing); nullopt when the
  // server cannot tell.
  std::optional<platform::Box> damage() {
    if (!damage_ || broken()) return std::nullopt;
    Display* d = dpy();
    ErrorTrap trap(*conn_);
    XDamageSubtract(d, damage_, None, region_);
    int n = 0;
    XRectangle bounds{};
    XRectangle* rects = XFixesFetchRegionAndBounds(d, region_, &n, &bounds);
    if (rects) XFree(rects);
    // The notifications only say "something was drawn": drop what has arrived.
    while (!conn_->broken() && XEventsQueued(d, QueuedAlready) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
    if (trap.failed()) return std::nullopt;
    if (n <= 0) return platform::Box{};
    return platform::Box{bounds.x, bounds.y, bounds.width, bounds.height};
  }

  void close() {
    const bool usable = conn_ && !conn_->broken();
    for (auto& s : slots_) {
      if (s->shared && usable) XShmDetach(dpy(), &s->shm);
      if (s->lentAs) {
        s->stale = true;  // the borrower still reads it
      } else {
        freeSlot(*s);
      }
    }
    conn_.reset();
    damage_ = 0;
    region_ = 0;
    changes.forget();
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

  XImage* grabShared(Slot& s, const Rect& r) {
    const int w = r.w, h = r.h;
    if (s.shared && (s.shared->width != w || s.shared->height != h)) {
      XShmDetach(dpy(), &s.shm);
      freeSlot(s);
    }
    if (!s.shared && !attachShared(s, w, h)) {
      shmAvailable_ = false;  // e.g. a server on another machine: plain reads from now on
      return nullptr;
    }
    ErrorTrap trap(*conn_);
    if (!XShmGetImage(dpy(), root_, s.shared, r.x, r.y, AllPlanes) || trap.failed()) return nullptr;
    return s.shared;
  }

  // The image keeps a pointer to the slot's segment info (XShmGetImage reads it from there).
  bool attachShared(Slot& s, int w, int h) {
    s.shm = XShmSegmentInfo{};
    XShmSegmentInfo& shm = s.shm;
    XImage* img =
        XShmCreateImage(dpy(), visual_, unsigned(depth_), ZPixmap, nullptr, &shm, unsigned(w), unsigned(h));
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
    ErrorTrap trap(*conn_);
    const bool attached = XShmAttach(dpy(), &shm);
    const bool failed = trap.syncFailed();
    shmctl(shm.shmid, IPC_RMID, nullptr);  // freed once both sides have detached
    if (!attached || failed) {
      shmdt(addr);
      img->data = nullptr;
      XDestroyImage(img);
      return false;
    }
    s.shared = img;
    return true;
  }

  XImage* grabPlain(Slot& s, const Rect& r) {
    if (s.plain) XDestroyImage(s.plain);
    ErrorTrap trap(*conn_);
    s.plain = XGetImage(dpy(), root_, r.x, r.y, unsigned(r.w), unsigned(r.h), AllPlanes, ZPixmap);
    if (s.plain && trap.failed()) {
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

  std::unique_ptr<platform::x11::Connection> conn_;
  Window root_ = 0;
  std::vector<platform::x11::Monitor> monitors_;
  std::optional<std::chrono::steady_clock::time_point> monitorsAt_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  bool shmAvailable_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;
  tjhandle tj_ = nullptr;
  std::map<uint32_t, std::string> selected_;  // reader → display id, empty for the main one
  std::map<uint32_t, Rect> lastRect_;
};

base::Mutex gMu;
XCapture& capture() REQUIRES(gMu) {
  // Never destroyed: a borrowed picture may come back from a static object's destructor at
  // exit; the process's end closes the connection.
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

  base::MutexLock g(gMu);
  Picture pic;
  Slot* slot = nullptr;
  Rect rect;
  if (!capture().grab(pic, slot, -1, rect)) return -1;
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

int32_t mm_borrow_screen_bgra_as(uint32_t reader, int32_t ifChanged, int32_t maxWidth, int32_t highQuality,
                                 const uint8_t** pixels, int32_t* length, int32_t* logicalW, int32_t* logicalH,
                                 int32_t* nativeW, int32_t* nativeH, int32_t* outW, int32_t* outH,
                                 uint32_t* borrow, int32_t changed[4]) {
  if (pixels) *pixels = nullptr;
  for (int32_t* p : {length, logicalW, logicalH, nativeW, nativeH, outW, outH}) zero(p);
  if (borrow) *borrow = 0;
  if (changed) changed[0] = changed[1] = changed[3] = 0, changed[2] = -1;
  if (!pixels || !length || !borrow) return -1;

  base::MutexLock g(gMu);
  XCapture& c = capture();
  if (!c.changes.isOpen(reader)) return -1;
  if (ifChanged && !c.mayHaveChanged(reader)) return 1;
  Picture pic;
  Slot* slot = nullptr;
  Rect rect;
  if (!c.grab(pic, slot, reader, rect)) {
    c.changes.missed(reader);  // what was drawn meanwhile is unknown once a picture is missing
    return -1;
  }
  if (std::exchange(c.lastRect(reader), rect) != rect) c.changes.missed(reader);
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

  c.reportDamage();
  std::optional<platform::Box> box;
  const uint32_t id = c.changes.took(reader, pic.w, pic.h, scaled, box);
  if (changed && box) {
    // The display tells boxes of the root window: the part inside this picture, moved to its origin.
    const int x0 = std::clamp(box->x - rect.x, 0, pic.w), y0 = std::clamp(box->y - rect.y, 0, pic.h);
    const int x1 = std::clamp(box->x + box->w - rect.x, 0, pic.w), y1 = std::clamp(box->y + box->h - rect.y, 0, pic.h);
    changed[0] = x0;
    changed[1] = y0;
    changed[2] = box->empty() ? 0 : x1 - x0;
    changed[3] = box->empty() ? 0 : y1 - y0;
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

int32_t mm_borrow_screen_bgra(int32_t maxWidth, int32_t highQuality, const uint8_t** pixels, int32_t* length,
                              int32_t* logicalW, int32_t* logicalH, int32_t* nativeW, int32_t* nativeH,
                              int32_t* outW, int32_t* outH, uint32_t* borrow, int32_t changed[4]) {
  return mm_borrow_screen_bgra_as(0, 0, maxWidth, highQuality, pixels, length, logicalW, logicalH, nativeW, nativeH,
                                  outW, outH, borrow, changed);
}

uint32_t mm_screen_reader_open(void) {
  base::MutexLock g(gMu);
  return capture().changes.openReader();
}

void mm_screen_reader_close(uint32_t reader) {
  base::MutexLock g(gMu);
  if (reader != 0) capture().select(reader, "");  // a reader opened later under this number starts on the main one
  capture().changes.closeReader(reader);
}

void mm_release_screen_bgra(uint32_t borrow) {
  base::MutexLock g(gMu);
  capture().release(borrow);
}

int32_t mm_capture_screen_jpeg(int32_t maxWidth, int32_t quality, uint8_t** jpeg, int32_t* length,
                               int32_t* logicalW, int32_t* logicalH, int32_t* outW, int32_t* outH) {
  return mm_capture_display_jpeg(nullptr, maxWidth, quality, jpeg, length, logicalW, logicalH, outW, outH);
}

int32_t mm_screen_reader_select(uint32_t reader, const char* displayId) {
  base::MutexLock g(gMu);
  XCapture& c = capture();
  if (!c.changes.isOpen(reader)) return -1;
  return c.select(reader, displayId ? displayId : "") ? 0 : -1;
}

int32_t mm_capture_display_jpeg(const char* displayId, int32_t maxWidth, int32_t quality, uint8_t** jpeg,
                                int32_t* length, int32_t* logicalW, int32_t* logicalH, int32_t* outW,
                                int32_t* outH) {
  if (jpeg) *jpeg = nullptr;
  for (int32_t* p : {length, logicalW, logicalH, outW, outH}) zero(p);
  if (!jpeg || !length) return -1;

  base::MutexLock g(gMu);
  XCapture& c = capture();
  // A screenshot reads as a reader of its own that is never kept: kOneOff.
  constexpr uint32_t kOneOff = platform::ChangeLedger::kMaxReader + 1;
  if (!c.select(kOneOff, displayId ? displayId : "")) return -1;
  Picture pic;
  Slot* slot = nullptr;
  Rect rect;
  if (!c.grab(pic, slot, kOneOff, rect)) return -1;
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
  base::MutexLock g(gMu);
  int w, h;
  capture().size(w, h);
  if (width) *width = w;
  if (height) *height = h;
}

}  // extern "C"
