// The X connections of the native layer and their error handling, in one place. Xlib's error
// handlers are process-wide: they are installed once, on the first connection opened here.
// A protocol error on one of our connections is recorded for an ErrorTrap to find instead of
// ending the process; when the server goes away, the connection is marked broken instead of
// Xlib exiting (Xlib then turns further calls on it into no-ops, and its owner opens a new
// one). Connections not opened here keep the handlers installed before ours.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>

namespace platform::x11 {

// One connection to $DISPLAY. Not thread-safe: its owner serialises every use (Xlib without
// XInitThreads requires it), and the handlers below run inside those uses.
class Connection {
 public:
  // Null when $DISPLAY cannot be reached.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return dpy_; }
  // The server has gone away: nothing more can be done on this connection.
  bool broken() const { return broken_.load(std::memory_order_relaxed); }

 private:
  friend class ErrorTrap;
  friend struct Handlers;
  explicit Connection(Display* d) : dpy_(d) {}

  Display* const dpy_;
  std::atomic<bool> broken_{false};
  std::atomic<int> error_{0};  // the last error code since a trap was set, 0 for none
};

// Catches the errors of the requests made on a connection while it lives. Traps do not nest:
// setting one forgets what an earlier one had caught.
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& c) : c_(c) { c_.error_.store(0, std::memory_order_relaxed); }
  // Whether a request has failed, as far as the server has answered (requests with a reply
  // are answered by their return), or the connection has broken.
  bool failed() const { return c_.error_.load(std::memory_order_relaxed) != 0 || c_.broken(); }
  // A round trip first, so every request made so far has been answered.
  bool syncFailed() {
    XSync(c_.display(), False);
    return failed();
  }

 private:
  Connection& c_;
};

}  // namespace platform::x11
