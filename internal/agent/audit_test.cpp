#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/agent/audit.h"
#include "internal/agent/harness.h"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for the scope of a test.
class Env {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

fs::path tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "audit-test-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

mode_t modeOf(const fs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Audit, PathsAndFallbacks) {
  Env env;
  env.set("HOME", "/home/анна");
  EXPECT_EQ(AuditLogPath(), "/home/анна/Library/Logs/VelmarSupport/session.log");
  env.set("HOME", "");
  env.set("TMPDIR", nullptr);
  EXPECT_EQ(AuditLogPath(), "/tmp/VelmarSupport/session.log");
  env.set("TMPDIR", " /x ");  // used untrimmed
  EXPECT_EQ(AuditLogPath(), " /x /VelmarSupport/session.log");
}

TEST(Audit, OpensOwnerOnlyAndNarrowsAnOldFile) {
  auto dir = tempDir();
  Env env;
  env.set("HOME", dir.c_str());
  const fs::path log = dir / "Library/Logs/VelmarSupport/session.log";
  fs::create_directories(log.parent_path());
  std::ofstream(log) << "old\n";
  fs::permissions(log, fs::perms(0644));
  auto w = OpenAuditLog();
  w->write("new\n");
  EXPECT_EQ(modeOf(log), 0600u);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "old\nnew\n");
  fs::remove_all(dir);

  // Fresh folders are 0700.
  dir = tempDir();
  env.set("HOME", dir.c_str());
  OpenAuditLog();
  EXPECT_EQ(modeOf(dir / "Library"), 0700u);
  EXPECT_EQ(modeOf(dir / "Library/Logs/VelmarSupport"), 0700u);
  fs::remove_all(dir);
}

TEST(Audit, FallsBackToTheTemporaryDirectoryAndRefusesASymlinkThere) {
  auto dir = tempDir();
  Env env;
  env.set("HOME", "/proc/nonexistent-home");  // cannot be created
  env.set("TMPDIR", dir.c_str());
  fs::create_directories(dir / "VelmarSupport");
  fs::create_symlink(dir / "target", dir / "VelmarSupport/session.log");
  auto w = OpenAuditLog();
  w->write("x\n");  // discarded
  EXPECT_FALSE(fs::exists(dir / "target"));
  fs::remove(dir / "VelmarSupport/session.log");
  w = OpenAuditLog();
  w->write("y\n");
  EXPECT_TRUE(fs::exists(dir / "VelmarSupport/session.log"));
  EXPECT_EQ(modeOf(dir / "VelmarSupport/session.log"), 0600u);
  fs::remove_all(dir);
}

TEST(Audit, LineFormatKeepsOneLinePerCall) {
  std::string line = formatAuditLine("exec [sh] (t): echo a\r\nFAKE | line\x01");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| exec \[sh\] \(t\): echo a  FAKE \| line \n)")))
      << line;
}

TEST(Feed, KeepsTheLast200AndAuditsEachLine) {
  Harness h;
  for (int i = 0; i < 250; ++i) h.agent->AddFeed("событие " + std::to_string(i));
  auto feed = h.agent->Snapshot().Feed;
  ASSERT_EQ(feed.size(), 200u);
  EXPECT_EQ(feed.front()->Text, "событие 50");
  EXPECT_EQ(feed.back()->Text, "событие 249");

  h.agent->AddFeedDetailed("то же", "то же");
  h.agent->AddFeedDetailed("кратко", "подробно");
  EXPECT_TRUE(h.audited("ЛЕНТА: то же"));
  EXPECT_TRUE(h.audited("ЛЕНТА: кратко | подробно"));
  EXPECT_EQ(h.agent->Snapshot().Feed.back()->Detail, "подробно");
  EXPECT_EQ(h.agent->Snapshot().Feed[198]->Detail, "то же");  // stored even when equal
}

TEST(Feed, NotifiesOutsideTheLock) {
  Harness h;
  std::atomic<int> calls{0};
  // The hook takes a snapshot, as the window does: it would deadlock if called under mu_.
  h.agent->SetNotify([&] {
    h.agent->Snapshot();
    ++calls;
  });
  h.agent->AddFeed("x");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace agent::testing
