// The foreground reader on X11: the window manager's active window (_NET_ACTIVE_WINDOW on the
// root), its _NET_WM_PID and WM_CLASS, and the process's executable from /proc. It talks XCB
// on a connection of its own, opened per poll: errors come back as values, no process-wide
// Xlib error handler is installed, and a vanished X server costs one failed poll, not the
// process. Window titles are not read (document names must not reach the audit log).
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "internal/platform/api/window_watch.h"
#include "internal/base/text.h"

namespace {

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

void copyOut(const std::string& s, char* buf, size_t size) {
  if (!buf || size == 0) return;
  std::memset(buf, 0, size);
  const std::string valid = base::toValidUTF8(s);
  std::string_view cut = base::cutUTF8(valid, size - 1);
  std::memcpy(buf, cut.data(), cut.size());
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
      &std::free);
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The property's bytes, or empty (also for a window that vanished meanwhile).
std::string property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint32_t words) {
  if (prop == XCB_ATOM_NONE) return {};
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, words), nullptr), &std::free);
  if (!r || r->type == XCB_ATOM_NONE) return {};
  const int len = xcb_get_property_value_length(r.get());
  if (len <= 0) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())), static_cast<size_t>(len));
}

uint32_t word(const std::string& bytes) {
  uint32_t v = 0;
  if (bytes.size() >= 4) std::memcpy(&v, bytes.data(), 4);  // format 32: native byte order
  return v;
}

std::string executableOf(int64_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";  // the binary was replaced by an update
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
  }
  // Another user's process: its name is still readable.
  std::ifstream comm(proc + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

extern "C" bool mm_frontmost_app(int64_t* pid, char* name, size_t nameSize, char* bundle, size_t bundleSize,
                                 char* exe, size_t exeSize) {
  *pid = 0;
  copyOut({}, name, nameSize);
  copyOut({}, bundle, bundleSize);
  copyOut({}, exe, exeSize);
  int screenNumber = 0;
  Connection c(xcb_connect(nullptr, &screenNumber));
  if (xcb_connection_has_error(c.get())) return false;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return false;
  const xcb_window_t root = it.data->root;

  const uint32_t active = word(property(c.get(), root, atom(c.get(), "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 1));
  if (active == XCB_WINDOW_NONE) return false;
  const uint32_t wmPid = word(property(c.get(), active, atom(c.get(), "_NET_WM_PID"), XCB_ATOM_CARDINAL, 1));
  if (wmPid == 0 || wmPid > INT32_MAX) return false;
  // WM_CLASS is "instance\0Class\0"; the class is the application's name.
  std::string cls = property(c.get(), active, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 64);
  std::string instance = cls.substr(0, cls.find('\0'));
  std::string className = instance.size() < cls.size() ? cls.substr(instance.size() + 1) : std::string{};
  className = className.substr(0, className.find('\0'));

  *pid = wmPid;
  copyOut(className.empty() ? instance : className, name, nameSize);
  copyOut(executableOf(wmPid), exe, exeSize);
  return true;
}

extern "C" bool mm_is_pid_running(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A process that has ended but not been reaped yet still answers kill(): ask its state.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return true;
  const char state = line[paren + 2];
  return state != 'Z' && state != 'X';
}

// Linux applications have no bundle identifiers.
extern "C" bool mm_own_bundle_id(char* buf, size_t size) {
  copyOut({}, buf, size);
  return false;
}
