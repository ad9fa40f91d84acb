#include "internal/platform/linux/display.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/base/mutex.h"

// Xlib's own I/O error handler (declared in Xlibint.h, whose min/max macros break C++ headers).
extern "C" int _XDefaultIOError(Display*);

namespace platform::x11 {

struct Handlers {
  base::Mutex mu;
  std::vector<Connection*> open GUARDED_BY(mu);
  // Written once, before the first connection is registered.
  XErrorHandler previous = nullptr;
  XIOErrorHandler previousIO = nullptr;

  // Never destroyed: connections of static objects close at exit.
  static Handlers& get() {
    static Handlers* h = new Handlers;
    return *h;
  }

  // Newest first: a closed connection's structure may be reused by one opened since.
  Connection* find(Display* d) REQUIRES(mu) {
    auto it = std::find_if(open.rbegin(), open.rend(), [d](Connection* c) { return c->dpy_ == d; });
    return it == open.rend() ? nullptr : *it;
  }

  static int onError(Display* d, XErrorEvent* e) {
    Handlers& h = get();
    {
      base::MutexLock g(h.mu);
      if (Connection* c = h.find(d)) {
        c->error_.store(e->error_code, std::memory_order_relaxed);
        return 0;
      }
    }
    return h.previous ? h.previous(d, e) : 0;
  }

  // Xlib's default I/O error handler exits the process before any display's exit handler is
  // asked. This one returns, so each connection decides: ours carry on as broken, the rest
  // still exit through Xlib's default exit handler; a handler someone else installed before
  // keeps being called for theirs.
  static int onIOError(Display* d) {
    Handlers& h = get();
    {
      base::MutexLock g(h.mu);
      if (h.find(d)) return 0;
    }
    if (h.previousIO && h.previousIO != _XDefaultIOError) return h.previousIO(d);
    return 0;
  }

  // Called by Xlib instead of exit() when the connection breaks (libX11 1.7+).
  static void onIOExit(Display*, void* c) { static_cast<Connection*>(c)->broken_.store(true); }
};

std::unique_ptr<Connection> Connection::open() {
  static std::once_flag once;
  std::call_once(once, [] {
    Handlers& h = Handlers::get();
    h.previous = XSetErrorHandler(Handlers::onError);
    h.previousIO = XSetIOErrorHandler(Handlers::onIOError);
  });
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  std::unique_ptr<Connection> c(new Connection(d));
  XSetIOErrorExitHandler(d, Handlers::onIOExit, c.get());
  Handlers& h = Handlers::get();
  base::MutexLock g(h.mu);
  h.open.push_back(c.get());
  return c;
}

// Still ours while it closes: what the server says to the last requests is ours to ignore.
Connection::~Connection() {
  XCloseDisplay(dpy_);  // after an I/O error this only frees the structure
  Handlers& h = Handlers::get();
  base::MutexLock g(h.mu);
  std::erase(h.open, this);
}

}  // namespace platform::x11
