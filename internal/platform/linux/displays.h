// The displays of an X screen: its RandR monitors, each a rectangle of the root window.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace platform::x11 {

struct Monitor {
  std::string name;  // the monitor's name, which is also its id
  int x = 0, y = 0, w = 0, h = 0;
  bool main = false;
};

// The active monitors cropped to the root window, the main one first: the primary monitor,
// else the first one. A server without monitors (or without RandR 1.5) has one, named
// "screen", covering the whole root window; none only when the root window cannot be read.
std::vector<Monitor> monitors(Display* d, Window root);

// The monitor with that id, the main one for an empty id; null when there is none.
const Monitor* findMonitor(const std::vector<Monitor>& list, const std::string& id);

}  // namespace platform::x11
