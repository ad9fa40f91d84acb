// The user's own pointer motion and keys on X11, through the RECORD extension: the device
// events of every client, XTest's included, as the server processes them. Two connections of
// the watch's own: RECORD's data arrives on one that does nothing else, the other creates and
// ends the context. The data connection belongs to the watch's thread while it runs.
#include <poll.h>

#include <cstring>
#include <memory>

#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/platform/api/local_input.h"

// Last: Xlib's macros (Status, Bool, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include "internal/platform/linux/display.h"

namespace {

class RecordWatch {
 public:
  static RecordWatch& get() {
    static RecordWatch* w = new RecordWatch;  // never destroyed: a watch may still run at exit
    return *w;
  }

  bool start(mm_local_input_fn fn, void* ctx) EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    stopLocked();
    auto control = platform::x11::Connection::open();
    auto data = platform::x11::Connection::open();
    if (!control || !data) return false;
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control->display(), &major, &minor)) return false;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return false;
    range->device_events.first = KeyPress;
    range->device_events.last = MotionNotify;
    XRecordClientSpec clients = XRecordAllClients;
    const XRecordContext rc = XRecordCreateContext(control->display(), 0, &clients, 1, &range, 1);
    XFree(range);
    if (!rc) return false;
    // The context must exist on the server before the other connection enables it.
    XSync(control->display(), False);
    auto wake = base::WakeFd::create();
    if (!wake) {
      XRecordFreeContext(control->display(), rc);
      return false;
    }
    wake_ = std::move(wake.value());
    fn_ = fn;
    ctx_ = ctx;
    if (!XRecordEnableContextAsync(data->display(), rc, &RecordWatch::onData, reinterpret_cast<XPointer>(this))) {
      XRecordFreeContext(control->display(), rc);
      return false;
    }
    context_ = rc;
    control_ = std::move(control);
    data_ = std::move(data);
    thread_ = std::make_unique<base::TaskGroup>(1);
    thread_->spawn([this, d = data_.get(), wake = wake_.fd()] { run(*d, wake); });
    return true;
  }

  void stop(void* ctx) EXCLUDES(mu_) {
    base::MutexLock g(mu_);
    if (ctx_ == ctx) stopLocked();
  }

 private:
  void stopLocked() REQUIRES(mu_) {
    if (!thread_) return;
    wake_.wake();
    thread_->join();  // the watch's thread takes no lock of ours
    thread_.reset();
    XRecordDisableContext(control_->display(), context_);
    XRecordFreeContext(control_->display(), context_);
    XSync(control_->display(), False);
    data_.reset();
    control_.reset();
    wake_ = {};
  }

  void run(platform::x11::Connection& data, int wake) {
    pollfd fds[2] = {{ConnectionNumber(data.display()), POLLIN, 0}, {wake, POLLIN, 0}};
    while (!data.broken()) {
      XRecordProcessReplies(data.display());
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
    }
  }

  // On the watch's thread, inside XRecordProcessReplies.
  static void onData(XPointer self, XRecordInterceptData* d) {
    auto* w = reinterpret_cast<RecordWatch*>(self);
    if (d->category == XRecordFromServer && d->data_len * 4 >= sizeof(xEvent)) {
      xEvent ev;
      std::memcpy(&ev, d->data, sizeof ev);
      const int type = ev.u.u.type & 0x7f;
      if (type == MotionNotify) {
        w->fn_(w->ctx_, MM_LOCAL_POINTER, ev.u.keyButtonPointer.rootX, ev.u.keyButtonPointer.rootY);
      } else if (type == KeyPress || type == KeyRelease) {
        w->fn_(w->ctx_, MM_LOCAL_KEY, 0, 0);
      }
    }
    XRecordFreeData(d);
  }

  base::Mutex mu_;  // start and stop; the thread reads fn_ and ctx_, written before it starts
  std::unique_ptr<platform::x11::Connection> control_ GUARDED_BY(mu_);
  std::unique_ptr<platform::x11::Connection> data_ GUARDED_BY(mu_);
  XRecordContext context_ GUARDED_BY(mu_) = 0;
  base::WakeFd wake_ GUARDED_BY(mu_);  // ends the thread's poll
  // Written under mu_ before the thread starts, read by it while it runs.
  mm_local_input_fn fn_ = nullptr;
  void* ctx_ = nullptr;
  std::unique_ptr<base::TaskGroup> thread_ GUARDED_BY(mu_);
};

}  // namespace

int mm_local_input_start(mm_local_input_fn fn, void* ctx) { return RecordWatch::get().start(fn, ctx) ? 1 : 0; }

void mm_local_input_stop(void* ctx) { RecordWatch::get().stop(ctx); }
