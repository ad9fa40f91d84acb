// The process's GStreamer runtime: gst_init once, one GMainContext with its loop on a thread
// of our own (bus watches and timers of every stream), and the tasks that may block (closing a
// peer connection, starting a source). Lives until the process exits, which joins both.
#pragma once

#include <glib.h>

#include <functional>

#include "internal/base/clock.h"
#include "internal/base/sync.h"

namespace webrtcstream {

class Runtime {
 public:
  static Runtime& get();
  GMainContext* context() const { return ctx_; }
  // Runs fn on a task thread of the runtime.
  void spawn(std::function<void()> fn) { tasks_.spawn(std::move(fn)); }
  // Runs fn on the loop thread after d, again every d while it returns true. Returns a
  // reference to the timer: g_source_destroy stops it (from any thread), g_source_unref frees
  // the reference. fn must not block.
  GSource* timer(base::Duration d, std::function<bool()> fn);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  ~Runtime();

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  base::TaskGroup tasks_;
};

// Stops and releases a timer reference; null is fine.
void dropTimer(GSource*& timer);

}  // namespace webrtcstream
