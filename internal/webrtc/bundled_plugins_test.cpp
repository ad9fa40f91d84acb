#include "internal/webrtc/bundled_plugins.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <ostream>
#include <set>
#include <string>

namespace webrtcstream {

void PrintTo(const EnvSetting& s, std::ostream* os) { *os << s.name << "=" << s.value; }

namespace {

namespace fs = std::filesystem;

// Bundles laid out in a fresh folder, removed at the end.
class BundledPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bundled-plugins-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Makes the folders of `relative` under the root; the path of the program in it.
  fs::path program(const std::string& relative, bool withPlugins) {
    const fs::path exe = root_ / relative;
    fs::create_directories(exe.parent_path());
    if (withPlugins) fs::create_directories(exe.parent_path().parent_path().parent_path() / kBundledPluginFolder);
    return exe;
  }

  fs::path root_;
};

TEST_F(BundledPlugins, OnlyABundleWithItsPluginFolderPointsGStreamerThere) {
  const struct {
    const char* name;
    std::string executable;
    bool withPlugins;
    std::set<std::string> userSet;  // variables the user has set
    bool bundled;                   // the settings point at the bundle's folder
  } cases[] = {
      {"installed bundle", "Вельмар — Поддержка.app/Contents/MacOS/support-agent", true, {}, true},
      {"build tree's bundle, not installed", "support-agent.app/Contents/MacOS/support-agent", false, {}, false},
      {"not a bundle", "bin/support-agent", false, {}, false},
      {"no .app above", "Agent/Contents/MacOS/support-agent", true, {}, false},
      {"not in MacOS", "support-agent.app/Contents/Resources/support-agent", true, {}, false},
      {"user's plugin path kept", "support-agent.app/Contents/MacOS/support-agent", true,
       {"GST_PLUGIN_SYSTEM_PATH_1_0"}, true},
      {"user's settings kept", "support-agent.app/Contents/MacOS/support-agent", true,
       {"GST_PLUGIN_SYSTEM_PATH_1_0", "GST_REGISTRY_FORK"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path exe = program(c.executable, c.withPlugins);
    const auto got =
        bundledPluginEnvironment(exe, [&](const char* name) { return c.userSet.contains(name); });
    std::vector<EnvSetting> want;
    if (c.bundled) {
      const fs::path folder = exe.parent_path().parent_path().parent_path() / kBundledPluginFolder;
      if (!c.userSet.contains("GST_PLUGIN_SYSTEM_PATH_1_0")) want.push_back({"GST_PLUGIN_SYSTEM_PATH_1_0", folder});
      if (!c.userSet.contains("GST_REGISTRY_FORK")) want.push_back({"GST_REGISTRY_FORK", "no"});
    }
    EXPECT_EQ(got, want);
  }
}

// The settings as GStreamer reads them: with one plugin in a bundle, that plugin is loaded from
// there, the build machine's others are not found, and no scanner helper is forked.
TEST_F(BundledPlugins, GStreamerLoadsOnlyTheBundlesPlugins) {
  const fs::path exe = program("support-agent.app/Contents/MacOS/support-agent", true);
  const fs::path folder = root_ / "support-agent.app" / kBundledPluginFolder;
  bool copied = false;
  for (const char* ext : {".so", ".dylib"}) {
    const fs::path from = fs::path(GST_PLUGIN_DIR) / (std::string("libgstcoreelements") + ext);
    if (fs::exists(from)) copied = fs::copy_file(from, folder / from.filename());
  }
  ASSERT_TRUE(copied) << "no coreelements plugin in " << GST_PLUGIN_DIR;
  const auto settings = bundledPluginEnvironment(exe, [](const char*) { return false; });
  ASSERT_EQ(settings.size(), 2u);
  // gst_init has not run in this process, and no other thread exists yet.
  for (const EnvSetting& s : settings) ::setenv(s.name.c_str(), s.value.c_str(), 1);
  ::setenv("GST_REGISTRY_1_0", (root_ / "registry.bin").c_str(), 1);  // not the user's cache
  // A scanner helper that leaves a mark: forked, it would run (and fail, so GStreamer would
  // carry on in process).
  const fs::path scanner = root_ / "scanner", mark = root_ / "scanner-ran";
  std::ofstream(scanner) << "#!/bin/sh\ntouch '" << mark.string() << "'\nexit 1\n";
  fs::permissions(scanner, fs::perms::owner_all);
  ::setenv("GST_PLUGIN_SCANNER_1_0", scanner.c_str(), 1);
  gst_init(nullptr, nullptr);

  EXPECT_FALSE(fs::exists(mark)) << "the plugins were scanned in a forked helper";
  GstPlugin* core = gst_registry_find_plugin(gst_registry_get(), "coreelements");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(fs::path(gst_plugin_get_filename(core)).parent_path(), folder);
  gst_object_unref(core);
  GstElementFactory* fakesink = gst_element_factory_find("fakesink");
  EXPECT_NE(fakesink, nullptr);
  if (fakesink) gst_object_unref(fakesink);
  GstElementFactory* videotestsrc = gst_element_factory_find("videotestsrc");  // installed, not bundled
  EXPECT_EQ(videotestsrc, nullptr);
  if (videotestsrc) gst_object_unref(videotestsrc);
}

}  // namespace
}  // namespace webrtcstream
