// GStreamer inside the macOS application bundle. The plugins the stream uses are copied into
// X.app/Contents/Frameworks/gstreamer-1.0 at install (agent-win/macos/bundle.cmake); GStreamer
// looks for plugins where it was built (Homebrew's prefix, absent on a user's Mac, or another
// version of them) and scans them in a helper program that is not in the bundle. So a program
// run from a bundle points GStreamer's system plugin path at that folder and scans in process.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace webrtcstream {

inline constexpr const char* kBundledPluginFolder = "Contents/Frameworks/gstreamer-1.0";

struct EnvSetting {
  std::string name, value;
  bool operator==(const EnvSetting&) const = default;
};

// What to set before gst_init for a program at `executable` (absolute, links resolved): nothing
// outside a bundle (X.app/Contents/MacOS/<name>) or when the bundle has no plugin folder (a build
// tree's bundle before install, which uses the build machine's plugins), and nothing for a
// variable that `isSet` says the user has set, even empty: theirs wins.
std::vector<EnvSetting> bundledPluginEnvironment(const std::filesystem::path& executable,
                                                 const std::function<bool(const char* name)>& isSet);

// Applies bundledPluginEnvironment to this process for the running program. setenv is not safe
// beside other threads reading the environment, so this runs while the process has one thread.
void useBundledPlugins();

}  // namespace webrtcstream
