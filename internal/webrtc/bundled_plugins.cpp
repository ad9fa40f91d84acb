#include "internal/webrtc/bundled_plugins.h"

#include <stdlib.h>

#include <system_error>

#include "internal/platform/api/executable.h"

namespace webrtcstream {

namespace fs = std::filesystem;

std::vector<EnvSetting> bundledPluginEnvironment(const fs::path& executable,
                                                 const std::function<bool(const char* name)>& isSet) {
  const fs::path macos = executable.parent_path(), contents = macos.parent_path(), app = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || app.extension() != ".app") return {};
  const fs::path folder = app / kBundledPluginFolder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return {};
  std::vector<EnvSetting> out;
  // The system path replaces GStreamer's built-in one; GST_PLUGIN_PATH would only add to it.
  if (!isSet("GST_PLUGIN_SYSTEM_PATH_1_0")) out.push_back({"GST_PLUGIN_SYSTEM_PATH_1_0", folder.string()});
  // gst-plugin-scanner is not bundled: scan in this process.
  if (!isSet("GST_REGISTRY_FORK")) out.push_back({"GST_REGISTRY_FORK", "no"});
  return out;
}

void useBundledPlugins() {
  char buf[4096];
  if (!mm_executable_path(buf, sizeof buf)) return;
  std::error_code ec;
  fs::path executable = fs::canonical(buf, ec);
  if (ec) executable = fs::absolute(buf, ec).lexically_normal();
  for (const EnvSetting& s :
       bundledPluginEnvironment(executable, [](const char* name) { return ::getenv(name) != nullptr; })) {
    ::setenv(s.name.c_str(), s.value.c_str(), 0);
  }
}

}  // namespace webrtcstream
