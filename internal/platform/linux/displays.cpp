#include "internal/platform/linux/displays.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/base/text.h"
#include "internal/platform/api/display.h"
#include "internal/platform/linux/display.h"

namespace platform::x11 {

namespace {

bool rootSize(Display* d, Window root, int& w, int& h) {
  Window rootRet;
  int x, y;
  unsigned uw, uh, border, depth;
  if (!XGetGeometry(d, root, &rootRet, &x, &y, &uw, &uh, &border, &depth) || uw == 0 || uh == 0) return false;
  w = int(uw);
  h = int(uh);
  return true;
}

std::string atomName(Display* d, Atom a) {
  if (a == None) return {};
  char* s = XGetAtomName(d, a);
  if (!s) return {};
  std::string out = s;
  XFree(s);
  return out;
}

}  // namespace

std::vector<Monitor> monitors(Display* d, Window root) {
  int rw = 0, rh = 0;
  if (!rootSize(d, root, rw, rh)) return {};
  std::vector<Monitor> out;
  int event = 0, error = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &event, &error) && XRRQueryVersion(d, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* list = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; list && i < n; ++i) {
      const XRRMonitorInfo& m = list[i];
      // Cropped: a monitor may reach past the root window while the screen is resized.
      const int x0 = std::clamp(m.x, 0, rw), y0 = std::clamp(m.y, 0, rh);
      const int x1 = std::clamp(m.x + m.width, 0, rw), y1 = std::clamp(m.y + m.height, 0, rh);
      if (x1 <= x0 || y1 <= y0) continue;
      std::string name = atomName(d, m.name);
      if (name.empty()) name = "monitor-" + std::to_string(i + 1);
      out.push_back(Monitor{std::move(name), x0, y0, x1 - x0, y1 - y0, m.primary != 0});
    }
    if (list) XRRFreeMonitors(list);
  }
  if (out.empty()) return {Monitor{"screen", 0, 0, rw, rh, true}};
  auto main = std::find_if(out.begin(), out.end(), [](const Monitor& m) { return m.main; });
  if (main == out.end()) main = out.begin();
  std::rotate(out.begin(), main, main + 1);
  for (auto& m : out) m.main = false;
  out.front().main = true;
  return out;
}

const Monitor* findMonitor(const std::vector<Monitor>& list, const std::string& id) {
  if (list.empty()) return nullptr;
  if (id.empty()) return &list.front();
  auto it = std::find_if(list.begin(), list.end(), [&](const Monitor& m) { return m.name == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace platform::x11

// A connection of its own, opened per call: the list is asked for now and then (sysinfo, a
// viewer choosing a display), never per frame.
extern "C" int32_t mm_display_list(mm_display_info* out, int32_t max) {
  auto conn = platform::x11::Connection::open();
  if (!conn) return 0;
  Display* d = conn->display();
  platform::x11::ErrorTrap trap(*conn);
  const auto list = platform::x11::monitors(d, DefaultRootWindow(d));
  if (trap.failed()) return 0;
  for (int32_t i = 0; out && i < max && i < int32_t(list.size()); ++i) {
    const auto& m = list[size_t(i)];
    mm_display_info& o = out[i];
    o = mm_display_info{};
    base::copyToCBuffer(m.name, "?", o.id, int(sizeof o.id));
    base::copyToCBuffer(m.name, "?", o.name, int(sizeof o.name));
    o.x = m.x;  // X11 has no points: they are the root window's pixels
    o.y = m.y;
    o.width = o.pixelWidth = m.w;
    o.height = o.pixelHeight = m.h;
    o.scale = 1;
    o.main = m.main ? 1 : 0;
  }
  return int32_t(list.size());
}
