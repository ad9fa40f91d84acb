// The process's GStreamer runtime: gst_init once, one GMainContext with its loop on a thread
// of our own (bus watches and timers of every stream), and the tasks that may block (closing a
// peer connection, starting a source). Lives until the process exits, which joins both.
#pragma once

#include <glib.h>
#include <gst/gst.h>
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/webrtc/webrtc.h>

#include <functional>
#include <memory>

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

// Owning pointers for the GLib and GStreamer objects we hold a reference to: each deleter
// gives back that one reference the way its type wants.
struct GstObjectUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct CapsUnref {
  void operator()(GstCaps* c) const { gst_caps_unref(c); }
};
struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const { gst_webrtc_session_description_free(d); }
};
template <class T>
using GstRef = std::unique_ptr<T, GstObjectUnref>;  // elements, pads, buses, clocks
template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;
using GText = std::unique_ptr<gchar, GFree>;
using CapsRef = std::unique_ptr<GstCaps, CapsUnref>;
using PromiseRef = std::unique_ptr<GstPromise, PromiseUnref>;
using ErrorRef = std::unique_ptr<GError, ErrorFree>;
using DescriptionRef = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

}  // namespace webrtcstream
