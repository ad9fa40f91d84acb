#include "internal/webrtc/gst.h"

#include <gst/gst.h>

#include "internal/webrtc/bundled_plugins.h"

namespace webrtcstream {

#ifdef __APPLE__
namespace {
// Before main, while the process has its one thread (setenv beside threads that read the
// environment is a race), and so before gst_init: run from the bundle, GStreamer takes the
// bundle's plugins.
[[maybe_unused]] const bool kBundledPluginsChosen = (useBundledPlugins(), true);
}  // namespace
#endif

Runtime& Runtime::get() {
  static Runtime r;
  return r;
}

Runtime::Runtime() {
  gst_init(nullptr, nullptr);
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
}

Runtime::~Runtime() {
  tasks_.join();
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

namespace {
gboolean runTimer(gpointer data) {
  return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void freeTimer(gpointer data) { delete static_cast<std::function<bool()>*>(data); }
}  // namespace

GSource* Runtime::timer(base::Duration d, std::function<bool()> fn) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  GSource* s = g_timeout_source_new(guint(std::max<int64_t>(ms, 0)));
  g_source_set_callback(s, runTimer, new std::function<bool()>(std::move(fn)), freeTimer);
  g_source_attach(s, ctx_);
  return s;
}

void dropTimer(GSource*& timer) {
  if (!timer) return;
  g_source_destroy(timer);
  g_source_unref(timer);
  timer = nullptr;
}

}  // namespace webrtcstream
