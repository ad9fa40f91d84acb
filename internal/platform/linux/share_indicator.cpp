// The share frame on X11: four thin override-redirect windows along the screen's edges, drawn
// by the server from their background colour (no drawing, hence no event loop), with an empty
// input shape so that every click goes to the window below. The frame is part of what the root
// window shows, so the capture of the root window sees it too: leaving it out would need a
// compositing manager.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <array>
#include <memory>

#include "internal/base/mutex.h"
#include "internal/platform/api/share_indicator.h"
#include "internal/platform/linux/display.h"

namespace {

constexpr int kThickness = 4;
constexpr unsigned short kRed = 0xe5, kGreen = 0x39, kBlue = 0x35;  // a warm red that reads on light and dark
// The frame's windows are named, so that tests and the user's tools can find them.
constexpr const char* kName = "support-share-frame";

class ShareFrame {
 public:
  static ShareFrame& get() {
    static ShareFrame* f = new ShareFrame;  // never destroyed: shown until exit at the latest
    return *f;
  }

  void show() EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    if (conn_ && conn_->broken()) {  // the server went away: its windows with it
      conn_.reset();
      shown_ = false;
    }
    if (!conn_ && !(conn_ = platform::x11::Connection::open())) return;
    Display* d = conn_->display();
    const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    if (shown_ && (w != width_ || h != height_)) destroyLocked();
    if (!shown_) create(d, w, h);
    // Kept above whatever was raised since (a raise that changes nothing sends no event).
    for (Window e : edges_) XRaiseWindow(d, e);
    XFlush(d);
  }

  void hide() EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    if (!shown_) return;
    destroyLocked();
    XSync(conn_->display(), False);
  }

 private:
  void create(Display* d, int w, int h) REQUIRES(mu_) {
    const int screen = DefaultScreen(d);
    XColor c{};
    c.red = static_cast<unsigned short>(kRed * 257);
    c.green = static_cast<unsigned short>(kGreen * 257);
    c.blue = static_cast<unsigned short>(kBlue * 257);
    const unsigned long pixel =
        XAllocColor(d, DefaultColormap(d, screen), &c) ? c.pixel : WhitePixel(d, screen);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = pixel;
    a.save_under = False;
    const int t = std::min({kThickness, w, h});
    const std::array<XRectangle, 4> rects{{
        {0, 0, static_cast<unsigned short>(w), static_cast<unsigned short>(t)},
        {0, static_cast<short>(h - t), static_cast<unsigned short>(w), static_cast<unsigned short>(t)},
        {0, 0, static_cast<unsigned short>(t), static_cast<unsigned short>(h)},
        {static_cast<short>(w - t), 0, static_cast<unsigned short>(t), static_cast<unsigned short>(h)},
    }};
    for (size_t i = 0; i < rects.size(); ++i) {
      const auto& r = rects[i];
      Window e = XCreateWindow(d, RootWindow(d, screen), r.x, r.y, r.width, r.height, 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWSaveUnder, &a);
      XShapeCombineRectangles(d, e, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);  // clicks go through
      XStoreName(d, e, kName);
      XMapRaised(d, e);
      edges_[i] = e;
    }
    width_ = w;
    height_ = h;
    shown_ = true;
  }

  void destroyLocked() REQUIRES(mu_) {
    for (Window& e : edges_) {
      XDestroyWindow(conn_->display(), e);
      e = 0;
    }
    shown_ = false;
  }

  base::Mutex mu_;
  std::unique_ptr<platform::x11::Connection> conn_ GUARDED_BY(mu_);
  std::array<Window, 4> edges_ GUARDED_BY(mu_){};
  int width_ GUARDED_BY(mu_) = 0, height_ GUARDED_BY(mu_) = 0;
  bool shown_ GUARDED_BY(mu_) = false;
};

}  // namespace

void mm_share_indicator_show(void) { ShareFrame::get().show(); }

void mm_share_indicator_hide(void) { ShareFrame::get().hide(); }
