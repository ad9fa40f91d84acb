// The displays a viewer can choose from: the list the platform layer gives (display.h), how
// an id from an operator is looked up, and the list as "sysinfo" shows it.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace agent {

struct DisplayInfo {
  std::string id, name;
  int x = 0, y = 0, width = 0, height = 0;  // points, in the desktop's coordinates
  int pixelWidth = 0, pixelHeight = 0;
  double scale = 1;
  bool main = false;
  bool operator==(const DisplayInfo&) const = default;
};

// mm_display_list as it was at most a second ago: the main display first; empty without any
// display.
std::vector<DisplayInfo> nativeDisplays();

// The display an operator asked for: the main one for an empty id (an empty list has none),
// else the one with exactly that id; "дисплей %s не найден" when there is none.
base::Result<DisplayInfo> findDisplay(const std::vector<DisplayInfo>& list, const std::string& id);
// What an unknown id is refused with.
std::string displayNotFound(const std::string& id);

// Each display as an object with id, name, x, y, width, height, pixelWidth, pixelHeight,
// scale and main.
boost::json::array displaysJSON(const std::vector<DisplayInfo>& list);

}  // namespace agent
