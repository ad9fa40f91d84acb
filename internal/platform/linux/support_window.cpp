// Where the support window is on X11, asked of the server: the windows of this process carry
// our process id in _NET_WM_PID (Qt sets it on every top-level window), so neither the window
// nor its geometry has to be handed over. One connection of its own, one question at a time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "internal/base/mutex.h"
#include "internal/platform/api/local_input.h"
#include "internal/platform/linux/display.h"

namespace {

// A window manager puts a client in a frame or two: that far down from the top level.
constexpr int kFrameDepth = 3;

class SupportWindow {
 public:
  static SupportWindow& get() {
    static SupportWindow* w = new SupportWindow;  // never destroyed: asked until exit
    return *w;
  }

  bool at(double x, double y) EXCLUDES(mu_) {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    base::MutexLock g(mu_);
    Display* d = display();
    if (!d) return false;
    platform::x11::ErrorTrap trap(*conn_);  // a window may go while we look at it
    const Window top = topAt(d, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    return top && ours(d, top, kFrameDepth);
  }

  bool focused() EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    Display* d = display();
    if (!d) return false;
    platform::x11::ErrorTrap trap(*conn_);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None) return false;
    const Window root = DefaultRootWindow(d);
    if (focus == PointerRoot) {  // the keys go where the pointer is
      Window r, child = 0;
      int rx, ry, wx, wy;
      unsigned mask;
      if (!XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask) || !child) return false;
      return ours(d, child, kFrameDepth);
    }
    // The focus may be on a window inside ours: walk up to the top level.
    for (Window w = focus; w && w != root;) {
      if (hasOurPid(d, w)) return true;
      Window r, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d, w, &r, &parent, &children, &n)) return false;
      if (children) XFree(children);
      w = parent;
    }
    return false;
  }

 private:
  Display* display() REQUIRES(mu_) {
    if (conn_ && conn_->broken()) conn_.reset();
    if (!conn_) {
      conn_ = platform::x11::Connection::open();
      if (!conn_) return nullptr;
      pidAtom_ = XInternAtom(conn_->display(), "_NET_WM_PID", False);
    }
    return conn_->display();
  }

  // The topmost viewable child of the root that takes input at (x, y); 0 for none.
  static Window topAt(Display* d, int x, int y) {
    Window r, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &r, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = n; i-- > 0 && !found;) {  // top of the stack first
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.c_class != InputOutput) continue;
      const int bw = a.border_width;
      if (x < a.x || y < a.y || x >= a.x + a.width + 2 * bw || y >= a.y + a.height + 2 * bw) continue;
      if (takesInputAt(d, children[i], x - a.x - bw, y - a.y - bw)) found = children[i];
    }
    if (children) XFree(children);
    return found;
  }

  // Whether the window's input shape holds the point (window coordinates): a window that lets
  // clicks through (our own share frame) is not where a click lands.
  static bool takesInputAt(Display* d, Window w, int x, int y) {
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
    bool in = false;
    for (int i = 0; i < count && !in; ++i) {
      in = x >= rects[i].x && y >= rects[i].y && x < rects[i].x + rects[i].width && y < rects[i].y + rects[i].height;
    }
    if (rects) XFree(rects);
    return in;
  }

  bool ours(Display* d, Window w, int depth) REQUIRES(mu_) {
    if (hasOurPid(d, w)) return true;
    if (depth == 0) return false;
    Window r, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return false;
    bool found = false;
    for (unsigned i = 0; i < n && !found; ++i) found = ours(d, children[i], depth - 1);
    if (children) XFree(children);
    return found;
  }

  bool hasOurPid(Display* d, Window w) REQUIRES(mu_) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    const bool ok = XGetWindowProperty(d, w, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                       &value) == Success &&
                    type == XA_CARDINAL && format == 32 && items == 1;
    // Format-32 properties come as longs, whatever the size of a long.
    const bool mine = ok && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(value)) == getpid();
    if (value) XFree(value);
    return mine;
  }

  base::Mutex mu_;
  std::unique_ptr<platform::x11::Connection> conn_ GUARDED_BY(mu_);
  Atom pidAtom_ GUARDED_BY(mu_) = 0;
};

}  // namespace

bool mm_support_window_at(double x, double y) { return SupportWindow::get().at(x, y); }

bool mm_support_window_focused(void) { return SupportWindow::get().focused(); }
