#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agent/audit.h"
#include "internal/agent/harness.h"
#include "internal/base/fd.h"
#include "internal/transfer/test_files.h"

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

// ---- a log that cannot be written

using transfer::testing::readFile;
using transfer::testing::TempDir;
using transfer::testing::writeFile;

// Every line of a log file whole: time stamp, separator, message, line feed.
::testing::AssertionResult wholeLines(const std::string& text) {
  static const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| [^\n]*\n)");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "a cut line at the end: " << text.substr(at, 120);
    if (!std::regex_match(text.substr(at, end + 1 - at), kLine)) {
      return ::testing::AssertionFailure() << "not a whole line: " << text.substr(at, end - at);
    }
    at = end + 1;
  }
  return ::testing::AssertionSuccess();
}

size_t countOf(const std::vector<std::string>& all, std::string_view one) {
  return static_cast<size_t>(std::count(all.begin(), all.end(), one));
}

proto::Msg command(std::string type, std::string id = "p1:c") {
  proto::Msg m = msg(std::move(type), std::move(id));
  m.peerId = "p1";
  return m;
}

proto::Msg execOf(const std::string& cmd) {
  proto::Msg m = command("exec");
  m.cmd = cmd;
  m.title = "проверка";
  return m;
}

TEST(AuditLog, AFileRemovedOrReplacedWhileRunningIsOpenedAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> breakIt;
    std::string keptBefore;  // what the file at the path holds before the new lines
  };
  const Case cases[] = {
      {"file removed", [](const fs::path& log) { fs::remove(log); }, ""},
      {"folder removed", [](const fs::path& log) { fs::remove_all(log.parent_path()); }, ""},
      {"file replaced",
       [](const fs::path& log) {
         writeFile(log.string() + ".new", "чужая строка\n");
         fs::rename(log.string() + ".new", log);
       },
       "чужая строка\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir.path() / "VelmarSupport/session.log";
    auto w = openAuditFile(log.string(), false);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->path(), log.string());
    ASSERT_TRUE(w->write(formatAuditLine("до")));
    c.breakIt(log);
    ASSERT_TRUE(w->write(formatAuditLine("после")));
    const std::string text = readFile(log.string());
    ASSERT_TRUE(text.starts_with(c.keptBefore)) << text;
    const std::string added = text.substr(c.keptBefore.size());
    EXPECT_TRUE(wholeLines(added));
    EXPECT_NE(added.find("| журнал аудита открыт заново: прежний файл удалён или заменён\n"), std::string::npos) << added;
    EXPECT_TRUE(added.ends_with("| после\n")) << added;
    EXPECT_EQ(added.find("| до\n"), std::string::npos);
    EXPECT_EQ(modeOf(log), 0600u);
  }
}

// An audit sink that fails while told to, as a full disk does.
class SwitchedAudit final : public AuditWriter {
 public:
  explicit SwitchedAudit(std::shared_ptr<std::atomic<bool>> works) : works_(std::move(works)) {}
  bool write(std::string_view) override { return works_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> works_;
};

TEST(AuditLog, WorkIsRefusedWhileItsLineCannotBeWritten) {
  TempDir dir;
  auto works = std::make_shared<std::atomic<bool>>(true);
  AgentOps ops;
  ops.webrtcSupported = [] { return false; };
  ops.desktopDir = [&]() -> base::Result<std::string> { return dir / "Desktop"; };
  std::atomic<int> captures = 0;
  ops.captureScreen = [&](const std::string&) -> base::Result<ScreenshotData> {
    ++captures;
    return ScreenshotData{"jpeg", {}};
  };
  std::atomic<int> clipboardWrites = 0;
  ops.setClipboardText = [&](const std::string&) -> base::Status {
    ++clipboardWrites;
    return {};
  };
  auto agent = Agent::New("ws://relay.test/", std::make_unique<SwitchedAudit>(works), ops);
  agent->OpenAccess();  // the screen is shared
  writeFile(dir / "secret.txt", "содержимое");

  works->store(false);
  struct Case {
    const char* name;
    proto::Msg m;
    std::string leftBehind;  // a file the work would have made
  };
  std::vector<Case> cases;
  cases.push_back({"exec", execOf("echo ran > '" + (dir / "ran") + "'"), dir / "ran"});
  cases.push_back({"status", command("status"), ""});
  cases.push_back({"sysinfo", command("sysinfo"), ""});
  {
    proto::Msg m = command("upload");
    m.path = "@desktop/a.txt";
    m.data = "abc";
    cases.push_back({"Desktop upload", m, dir / "Desktop"});
  }
  {
    proto::Msg m = command("upload");
    m.path = dir / "direct.txt";
    m.offset = 4;
    m.data = "abc";
    cases.push_back({"direct upload at an offset", m, dir / "direct.txt"});
  }
  {
    proto::Msg m = command("download");
    m.path = dir / "secret.txt";
    cases.push_back({"download", m, ""});
  }
  {
    proto::Msg m = command("large_upload");
    m.sourcePath = dir / "secret.txt";
    m.action = "prepare";
    m.compress = true;
    cases.push_back({"large upload", m, ""});
  }
  cases.push_back({"screenshot", command("screenshot"), ""});
  {
    proto::Msg m = command("clipboard_set");
    m.text = "замена буфера";
    cases.push_back({"clipboard write", m, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int again = 0; again < 2; ++again) {
      proto::Msg r = agent->Handle(c.m);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, kAuditUnavailable);
      EXPECT_EQ(r.exitCode, -1);
      EXPECT_TRUE(r.data.empty());
      EXPECT_TRUE(r.info.empty());
    }
    if (!c.leftBehind.empty()) {
      EXPECT_FALSE(fs::exists(c.leftBehind));
    }
  }
  std::vector<std::string> feed;
  for (const auto& e : agent->Snapshot().Feed) feed.push_back(e->Text);
  EXPECT_EQ(countOf(feed, kAuditDownFeed), 1u);  // once for the whole spell
  EXPECT_EQ(countOf(feed, kAuditBackFeed), 0u);
  EXPECT_EQ(clipboardWrites, 0);
  EXPECT_EQ(captures, 0);  // nor is the screen looked at, or said to be
  EXPECT_EQ(countOf(feed, "Специалист просматривает экран"), 0u);

  // Writing works again: so does the work, and the chunk refused before is announced now.
  works->store(true);
  EXPECT_TRUE(agent->Handle(execOf("echo ran > '" + (dir / "ran") + "'")).ok);
  EXPECT_EQ(readFile(dir / "ran"), "ran\n");
  size_t before = agent->Snapshot().Feed.size();
  EXPECT_TRUE(agent->Handle(cases[4].m).ok);
  auto after = agent->Snapshot().Feed;
  ASSERT_EQ(after.size(), before + 2);  // the announcement and the end of the file
  EXPECT_EQ(after.end()[-2]->Text, "Получение файла: direct.txt");
  feed.clear();
  for (const auto& e : after) feed.push_back(e->Text);
  EXPECT_EQ(countOf(feed, kAuditDownFeed), 1u);
  EXPECT_EQ(countOf(feed, kAuditBackFeed), 1u);
  proto::Msg shot = agent->Handle(command("screenshot"));
  EXPECT_TRUE(shot.ok) << shot.error;
  EXPECT_EQ(shot.data, "jpeg");
  feed.clear();
  for (const auto& e : agent->Snapshot().Feed) feed.push_back(e->Text);
  EXPECT_EQ(countOf(feed, "Специалист просматривает экран"), 1u);
}

// Screenshots at the same time while the first viewing line is slow to write: every one waits
// for it and it is written once; when that write fails, none of them is shown.
TEST(AuditLog, ScreenViewsAtOnceWaitForTheOneLine) {
  for (const bool works : {true, false}) {
    SCOPED_TRACE(works ? "written" : "refused");
    // Slow to write, and failing while told to: the screen's line is the only one in the test
    // written after the switch.
    class SlowAudit final : public AuditWriter {
     public:
      explicit SlowAudit(std::atomic<bool>& works) : works_(works) {}
      bool write(std::string_view line) override {
        if (line.find("просматривает экран") != std::string_view::npos) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ++viewLines;
        }
        return works_.load();
      }
      std::atomic<int> viewLines = 0;

     private:
      std::atomic<bool>& works_;
    };
    std::atomic<bool> logWorks = true;
    auto writer = std::make_unique<SlowAudit>(logWorks);
    SlowAudit& audit = *writer;
    AgentOps ops;
    ops.webrtcSupported = [] { return false; };
    ops.captureScreen = [](const std::string&) -> base::Result<ScreenshotData> { return ScreenshotData{"jpeg", {}}; };
    auto agent = Agent::New("ws://relay.test/", std::move(writer), ops);
    agent->OpenAccess();
    logWorks = works;
    std::vector<proto::Msg> answers(8);
    std::vector<std::thread> shots;
    for (auto& a : answers) shots.emplace_back([&] { a = agent->Handle(command("screenshot")); });
    for (auto& t : shots) t.join();
    for (const auto& a : answers) EXPECT_EQ(a.ok, works) << a.error;
    // A refused write leaves the line unsaid: each screenshot tries it again, one at a time.
    EXPECT_EQ(audit.viewLines, works ? 1 : 8);
    std::vector<std::string> feed;
    for (const auto& e : agent->Snapshot().Feed) feed.push_back(e->Text);
    EXPECT_EQ(countOf(feed, "Специалист просматривает экран"), works ? 1u : 0u);
  }
}

TEST(AuditLog, UploadsLeaveTheReserveFreeOnTheLogVolume) {
  TempDir dir;
  const std::string log = dir / "Logs/session.log";
  std::atomic<uint64_t> free{0};
  std::mutex mu;
  std::set<std::string> asked;
  AgentOps ops;
  ops.webrtcSupported = [] { return false; };
  ops.desktopDir = [&]() -> base::Result<std::string> { return dir / "Desktop"; };
  ops.freeSpace = [&](const std::string& folder) -> base::Result<uint64_t> {
    std::lock_guard g(mu);
    asked.insert(folder);
    return free.load();
  };
  auto agent = Agent::New("ws://relay.test/", openAuditFile(log, false), ops);
  constexpr uint64_t kReserve = uint64_t{256} << 20;
  auto chunk = [&](const std::string& path, int64_t offset, size_t size, bool final) {
    proto::Msg m = command("upload");
    m.path = path;
    m.offset = offset;
    m.data.assign(size, 'x');
    m.final = final;
    return agent->Handle(m);
  };
  auto desktopFiles = [&] {
    size_t n = 0;
    if (fs::exists(dir / "Desktop")) n = std::distance(fs::directory_iterator(dir / "Desktop"), {});
    return n;
  };

  struct Case {
    const char* name;
    uint64_t free;
    size_t size;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the reserve left after the chunk", kReserve + 10, 10, true},
      {"one byte across the line", kReserve + 10, 11, false},
      {"below the reserve already", kReserve - 1, 1, false},
      {"a nearly full volume", 4096, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    free = c.free;
    for (const std::string& path : {std::string("@desktop/a.txt"), dir / "direct.bin"}) {
      SCOPED_TRACE(path);
      const size_t files = desktopFiles();
      const bool existed = fs::exists(dir / "direct.bin");
      proto::Msg r = chunk(path, 0, c.size, true);
      EXPECT_EQ(r.ok, c.ok);
      if (!c.ok) {
        EXPECT_EQ(r.error, transfer::kNoSpace);
        EXPECT_EQ(desktopFiles(), files);  // not even a part file
        EXPECT_EQ(fs::exists(dir / "direct.bin"), existed);
      }
    }
  }

  // A chunk in the middle of an upload that would cross the line: the upload stays open for
  // the same chunk once there is room again.
  free = kReserve + 3 * transfer::kUploadChunk;
  ASSERT_TRUE(chunk("@desktop/big.bin", 0, transfer::kUploadChunk, false).ok);
  free = kReserve + transfer::kUploadChunk / 2;
  EXPECT_EQ(chunk("@desktop/big.bin", transfer::kUploadChunk, transfer::kUploadChunk, false).error,
            transfer::kNoSpace);
  free = kReserve + 2 * transfer::kUploadChunk;
  ASSERT_TRUE(chunk("@desktop/big.bin", transfer::kUploadChunk, transfer::kUploadChunk, false).ok);
  auto done = chunk("@desktop/big.bin", 2 * transfer::kUploadChunk, 0, true);
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(fs::file_size(dir / "Desktop/big.bin"), 2 * transfer::kUploadChunk);

  std::lock_guard g(mu);
  EXPECT_EQ(asked, std::set<std::string>{dir / "Logs"});  // the log's volume, nothing else
}

#ifdef __linux__

// The full-volume test runs in a mount namespace of its own, where it may mount a small tmpfs:
// the test re-runs itself under unshare with this variable naming its folder.
constexpr const char* kFullVolumeDir = "AUDIT_TEST_FULL_VOLUME_DIR";

void fillVolume(const std::string& path) {
  const std::string block(65536, 'f');
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  for (size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd.get(), block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
}

void fullVolumeInside(const fs::path& dir) {
  const fs::path volume = dir / "volume";
  fs::create_directories(volume);
  if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted: " << std::strerror(errno);
  }
  writeFile((dir / "mounted").string(), "");  // tells the outer run the test really ran
  const std::string log = (volume / "VelmarSupport/session.log").string();
  AgentOps ops;
  ops.webrtcSupported = [] { return false; };
  auto agent = Agent::New("ws://relay.test/", openAuditFile(log, false), ops);
  auto feedTexts = [&] {
    std::vector<std::string> out;
    for (const auto& e : agent->Snapshot().Feed) out.push_back(e->Text);
    return out;
  };
  const std::string ran = (dir / "ran").string();
  // A long command: a few lines fill what is left of the log's last page.
  const proto::Msg exec = execOf("echo ran >> '" + ran + "' # " + std::string(1500, 'x'));
  ASSERT_TRUE(agent->Handle(exec).ok);

  fillVolume((volume / "filler").string());
  // The log's last page still has room: long lines are cut back while short ones fit, until
  // none does.
  int ranWhileFull = 0;
  proto::Msg r;
  while ((r = agent->Handle(exec)).ok) {
    ++ranWhileFull;
    ASSERT_LT(ranWhileFull, 10) << "the full volume still takes lines";
  }
  EXPECT_EQ(r.error, kAuditUnavailable);
  EXPECT_TRUE(wholeLines(readFile(log)));
  for (int i = 0; agent->Audit("x"); ++i) ASSERT_LT(i, 1000);

  for (const char* type : {"exec", "sysinfo", "status", "exec"}) {
    SCOPED_TRACE(type);
    r = std::string_view(type) == "exec" ? agent->Handle(exec) : agent->Handle(command(type));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kAuditUnavailable);
  }
  // Only the commands whose lines were written ran.
  const std::string ranLines = readFile(ran);
  EXPECT_EQ(std::count(ranLines.begin(), ranLines.end(), '\n'), 1 + ranWhileFull);
  // Said once since the last short line went in, however many were refused.
  auto feed = feedTexts();
  auto spell = std::find(feed.rbegin(), feed.rend(), kAuditBackFeed);
  EXPECT_EQ(std::count(feed.rbegin(), spell, kAuditDownFeed), 1) << fmt::format("{}", fmt::join(feed, "\n"));
  EXPECT_TRUE(wholeLines(readFile(log)));

  // Room again: the next command runs and its lines follow whole ones.
  fs::remove(volume / "filler");
  r = agent->Handle(exec);
  EXPECT_TRUE(r.ok) << r.error;
  const std::string ranAfter = readFile(ran);
  EXPECT_EQ(std::count(ranAfter.begin(), ranAfter.end(), '\n'), 2 + ranWhileFull);
  const std::string text = readFile(log);
  EXPECT_TRUE(wholeLines(text));
  EXPECT_NE(text.rfind("| exec завершена: код 0 \n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("| ЛЕНТА: Команда выполнена: проверка\n")) << text.substr(text.size() - 200);
  feed = feedTexts();
  EXPECT_EQ(feed.back(), "Команда выполнена: проверка");
  EXPECT_EQ(feed[feed.size() - 2], "проверка");
  EXPECT_EQ(feed[feed.size() - 3], kAuditBackFeed);
  ::umount2(volume.c_str(), MNT_DETACH);
}

TEST(AuditLog, AFullVolumeRefusesWorkUntilThereIsRoomAgain) {
  if (const char* inside = std::getenv(kFullVolumeDir)) return fullVolumeInside(inside);
  TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string test = "AuditLog.AFullVolumeRefusesWorkUntilThereIsRoomAgain";
  // An unprivileged user namespace where the kernel allows it, else a plain one for root.
  for (const char* unshare : {"unshare --user --map-root-user --mount", "unshare --mount"}) {
    const std::string out = dir / "output";
    const std::string cmd = fmt::format("{}='{}' {} '{}' --gtest_filter={} >'{}' 2>&1", kFullVolumeDir,
                                        dir.str(), unshare, self, test, out);
    const int status = std::system(cmd.c_str());
    if (!fs::exists(dir / "mounted")) continue;
    EXPECT_EQ(status, 0) << readFile(out);
    return;
  }
  GTEST_SKIP() << "no mount namespace with a tmpfs here";
}

#endif

}  // namespace
}  // namespace agent::testing
