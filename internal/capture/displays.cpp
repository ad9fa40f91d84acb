#include "internal/capture/displays.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/base/recent.h"
#include "internal/platform/api/display.h"

namespace agent {

namespace {

std::vector<DisplayInfo> askDisplays() {
  // Asked again with room for all when more displays came than were made room for.
  std::vector<mm_display_info> raw(8);
  for (int tries = 0; tries < 3; ++tries) {
    const int32_t n = mm_display_list(raw.data(), int32_t(raw.size()));
    if (n <= int32_t(raw.size())) {
      raw.resize(size_t(std::max(n, 0)));
      break;
    }
    raw.assign(size_t(n), mm_display_info{});
  }
  std::vector<DisplayInfo> out;
  for (const auto& d : raw) {
    out.push_back(DisplayInfo{std::string(d.id, strnlen(d.id, sizeof d.id)),
                              std::string(d.name, strnlen(d.name, sizeof d.name)), d.x, d.y, d.width, d.height,
                              d.pixelWidth, d.pixelHeight, d.scale, d.main != 0});
  }
  return out;
}

}  // namespace

std::vector<DisplayInfo> nativeDisplays() {
  // Asked for with every cursor sample while the screen is watched: a display added or moved
  // shows within a second.
  static base::Recent<std::vector<DisplayInfo>> recent(askDisplays, std::chrono::seconds(1));
  return recent.get();
}

std::string displayNotFound(const std::string& id) { return fmt::format("дисплей {} не найден", id); }

base::Result<DisplayInfo> findDisplay(const std::vector<DisplayInfo>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const DisplayInfo& d) { return id.empty() ? d.main : d.id == id; });
  if (it == list.end() && id.empty() && !list.empty()) it = list.begin();
  if (it == list.end()) return base::fail(displayNotFound(id));
  return *it;
}

boost::json::array displaysJSON(const std::vector<DisplayInfo>& list) {
  boost::json::array out;
  for (const auto& d : list) {
    out.push_back(boost::json::object{{"id", d.id},
                                      {"name", d.name},
                                      {"x", d.x},
                                      {"y", d.y},
                                      {"width", d.width},
                                      {"height", d.height},
                                      {"pixelWidth", d.pixelWidth},
                                      {"pixelHeight", d.pixelHeight},
                                      {"scale", d.scale},
                                      {"main", d.main}});
  }
  return out;
}

}  // namespace agent
