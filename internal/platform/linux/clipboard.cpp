// The owner of the X11 CLIPBOARD selection (the one Ctrl+C and Ctrl+V use). Writing, xclip forks
// a process that takes the selection after xclip itself has exited, so the write watches the
// owner change.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/mutex.h"
#include "internal/platform/api/clipboard.h"

namespace {

// The owner of CLIPBOARD, through a connection of its own (XCB: a lost server is an error
// state of the connection, nothing process-wide).
class SelectionOwner {
 public:
  ~SelectionOwner() {
    if (c_) xcb_disconnect(c_);
  }

  std::optional<uint64_t> get() {
    base::MutexLock g(mu_);
    if (!connected()) return std::nullopt;
    xcb_get_selection_owner_reply_t* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atom_), nullptr);
    if (!r) return std::nullopt;
    const uint64_t owner = r->owner;
    std::free(r);
    return owner;
  }

 private:
  bool connected() REQUIRES(mu_) {
    if (c_ && !xcb_connection_has_error(c_)) return true;
    if (c_) xcb_disconnect(c_);
    c_ = xcb_connect(nullptr, nullptr);
    atom_ = XCB_ATOM_NONE;
    if (xcb_connection_has_error(c_)) return false;
    const char* name = "CLIPBOARD";
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (!r) return false;
    atom_ = r->atom;
    std::free(r);
    return true;
  }

  base::Mutex mu_;
  xcb_connection_t* c_ GUARDED_BY(mu_) = nullptr;
  xcb_atom_t atom_ GUARDED_BY(mu_) = XCB_ATOM_NONE;
};

}  // namespace

extern "C" bool mm_clipboard_owner(uint64_t* owner) {
  static SelectionOwner selection;
  *owner = 0;
  auto o = selection.get();
  if (!o) return false;
  *owner = *o;
  return true;
}
