// Installation on Linux: finding and checking bundles, defensive unpacking, the install
// script's swap, rollback and relaunch, and the whole flow against the HTTPS test server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/base/process.h"
#include "internal/base/test_support.h"
#include "internal/updater/internal.h"
#include "internal/updater/test_support.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kExe = "Contents/MacOS/support-agent";

// The program of a test bundle: records that it ran, "<tag> <its own path>", in marker
// (written aside and renamed, so a reader never sees half of it).
std::string bundleScript(const std::string& tag, const std::string& marker) {
  return "#!/bin/sh\necho \"" + tag + " $0\" > '" + marker + ".tmp' && mv '" + marker + ".tmp' '" + marker +
         "'\n";
}

void makeBundle(const std::string& app, const std::string& tag, const std::string& marker) {
  fs::create_directories(app + "/Contents/MacOS");
  writeFile(app + "/" + kExe, bundleScript(tag, marker), 0755);
}

// The relaunch runs in the background of the script: wait for its mark.
std::string awaitMarker(const std::string& marker) {
  for (int i = 0; i < 500 && !exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return readFile(marker);
}

// Killed and reaped by run().
void endProcess(base::Process& p) {
  p.killGroup();
  EXPECT_TRUE(p.run([](auto) {}, [](auto) {}));
}

// A process id that belongs to nobody now: a child that has exited and been reaped.
std::string deadPid() {
  base::Process sleeper;
  EXPECT_TRUE(sleeper.start({"/bin/sleep", "30"}));
  endProcess(sleeper);
  return std::to_string(sleeper.pid());
}

TEST(FindAppBundle, Layouts) {
  TempDir d;
  const std::string nasty = d / "Мои программы $(touch x) 'q'";
  makeBundle(nasty + "/Support Agent.app", "x", d / "m");
  fs::create_directories(d / "Outer.app/Inner.app/Contents/MacOS");
  writeFile(d / "Outer.app/Inner.app/Contents/MacOS/support-agent", "");
  writeFile(d / "loose", "");
  ASSERT_EQ(::symlink((nasty + "/Support Agent.app/" + kExe).c_str(), (d / "link").c_str()), 0);
  struct Case {
    std::string exe;
    std::string want;  // empty: refused
  } cases[] = {
      {nasty + "/Support Agent.app/" + kExe, nasty + "/Support Agent.app"},
      {d / "Outer.app/Inner.app/Contents/MacOS/support-agent", d / "Outer.app/Inner.app"},
      {d / "link", nasty + "/Support Agent.app"},  // links are resolved first
      {d / "loose", ""},
      {"/nonexistent/X.app/Contents/MacOS/y", "/nonexistent/X.app"},  // unresolvable: as given
      {"relative", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    auto r = findAppBundle(c.exe);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "автообновление на macOS работает только из бандла .app");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, fs::weakly_canonical(c.want).string());
    }
  }
}

TEST(CheckAppWritable, Cases) {
  TempDir d;
  EXPECT_TRUE(checkAppWritable(d / "X.app"));
  EXPECT_TRUE(fs::is_empty(d.path()));  // the probe is gone
  for (const char* readOnly :
       {"/Volumes/Agent/X.app", "/private/var/folders/x1/abc/T/AppTranslocation/6C1F2A3B-0D4E/d/X.app"}) {
    SCOPED_TRACE(readOnly);
    EXPECT_EQ(checkAppWritable(readOnly).error().text(),
              "перетащите приложение из образа DMG в папку «Программы» (/Applications) и повторите обновление");
  }
  // /proc refuses new files even to root, which the tests may run as.
  auto st = checkAppWritable("/proc/self/X.app");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(
      "нет прав на запись в /proc/self (переместите приложение в /Applications или ~/Applications): "))
      << st.error().text();
}

TEST(FindExtractedApp, FirstRealBundleInNameOrder) {
  TempDir d;
  fs::create_directories(d / "b.app");
  fs::create_directories(d / "c.app");
  fs::create_directories(d / "__MACOSX");
  writeFile(d / "a0.app", "a file");
  ASSERT_EQ(::symlink((d / "c.app").c_str(), (d / "a1.app").c_str()), 0);  // a link is not a bundle
  EXPECT_EQ(*findExtractedApp(d.path()), d / "b.app");
  TempDir empty;
  fs::create_directories(empty / "Contents");
  EXPECT_EQ(findExtractedApp(empty.path()).error().text(), "в архиве обновления не найден .app бандл");
  EXPECT_FALSE(findExtractedApp(empty / "missing"));
}

TEST(UnzipSafely, ExtractsFilesFoldersAndModes) {
  TempDir d;
  testing::makeZip(d / "ok.zip", {{"A.app/", "", 040755},
                                  {"A.app/Contents/MacOS/support-agent", "#!/bin/sh\n", 0100755},
                                  {"A.app/Contents/Info.plist", "<plist/>", 0100600},
                                  {"A.app/Contents/Resources/Пример файла.txt", "текст", 0100644}});
  fs::create_directories(d / "out");
  auto st = unzipSafely(base::Context::background(), d / "ok.zip", d / "out");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readFile(d / "out/A.app/Contents/MacOS/support-agent"), "#!/bin/sh\n");
  EXPECT_EQ(readFile(d / "out/A.app/Contents/Resources/Пример файла.txt"), "текст");
  struct stat s {};
  ASSERT_EQ(::stat((d / "out/A.app/Contents/MacOS/support-agent").c_str(), &s), 0);
  EXPECT_NE(s.st_mode & S_IXUSR, 0u);
  ASSERT_EQ(::stat((d / "out/A.app/Contents/Info.plist").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0111, 0u);  // the archive's executable bits only
}

TEST(UnzipSafely, RefusesHostileArchives) {
  struct Case {
    const char* name;
    std::vector<testing::ZipEntry> entries;
    std::string err;
    UnzipLimits limits;
  } cases[] = {
      {"parent", {{"A.app/x", "ok"}, {"../evil", "x"}}, "недопустимое имя в архиве: \"../evil\"", {}},
      {"deep parent", {{"A.app/../../evil", "x"}}, "недопустимое имя в архиве: \"A.app/../../evil\"", {}},
      {"absolute", {{"/tmp/evil", "x"}}, "недопустимое имя в архиве: \"/tmp/evil\"", {}},
      {"dot", {{"./A.app/x", "x"}}, "недопустимое имя в архиве: \"./A.app/x\"", {}},
      {"empty part", {{"A.app//x", "x"}}, "недопустимое имя в архиве: \"A.app//x\"", {}},
      {"backslash",
       {{"A.app\\..\\..\\evil", "x"}},
       "недопустимое имя в архиве: \"A.app\\\\..\\\\..\\\\evil\"",
       {}},
      // libzip's consistency check may refuse it first.
      {"duplicate",
       {{"A.app/x", "1"}, {"A.app/x", "2"}},
       "повторяющееся имя в архиве: \"A.app/x\"|не удалось открыть архив: ",
       {}},
      {"file and folder",
       {{"A.app/x", "1"}, {"A.app/x/", "", 040755}},
       "повторяющееся имя в архиве: \"A.app/x/\"",
       {}},
      {"symlink",
       {{"A.app/Contents", "/etc", 0120777}},
       "символьная ссылка в архиве: \"A.app/Contents\"",
       {}},
      {"fifo", {{"A.app/p", "", 010644}}, "особый файл в архиве: \"A.app/p\"", {}},
      {"too big",
       {{"A.app/a", std::string(600, 'a')}, {"A.app/b", std::string(600, 'b')}},
       "распакованное обновление превышает допустимый размер",
       {1000, 100}},
      {"too many",
       {{"A.app/a", "a"}, {"A.app/b", "b"}, {"A.app/c", "c"}},
       "слишком много файлов в архиве",
       {1000, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    testing::makeZip(d / "bad.zip", c.entries);
    fs::create_directories(d / "a/b/out");
    auto st = unzipSafely(base::Context::background(), d / "bad.zip", d / "a/b/out", c.limits);
    ASSERT_FALSE(st);
    const size_t bar = c.err.find('|');
    if (bar == std::string::npos) {
      EXPECT_EQ(st.error().text(), c.err);
    } else {
      EXPECT_TRUE(st.error().text() == c.err.substr(0, bar) ||
                  st.error().text().starts_with(c.err.substr(bar + 1)))
          << st.error().text();
    }
    EXPECT_TRUE(fs::is_empty(d / "a/b/out"));  // refused before anything was written
    EXPECT_FALSE(exists(d / "a/evil") || exists(d / "evil") || exists("/tmp/evil"));
  }
  TempDir d;
  writeFile(d / "junk.zip", "PK\x03\x04 this is not an archive");
  fs::create_directories(d / "out");
  auto st = unzipSafely(base::Context::background(), d / "junk.zip", d / "out");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("не удалось открыть архив: ")) << st.error().text();
}

TEST(UnzipSafely, DoesNotWriteThroughExistingLinks) {
  TempDir d;
  testing::makeZip(d / "z.zip", {{"A.app/Contents/x", "payload"}});
  fs::create_directories(d / "out");
  fs::create_directories(d / "elsewhere");
  ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "out/A.app").c_str()), 0);
  EXPECT_FALSE(unzipSafely(base::Context::background(), d / "z.zip", d / "out"));
  EXPECT_TRUE(fs::is_empty(d / "elsewhere"));
}

// The install script, run as the agent would start it, on bundles in a folder whose name
// needs every quote.
class InstallScript : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    makeBundle(app_, "old", marker_);
    makeBundle(newApp_, "new", marker_);
    fs::create_directories(work_);
    writeFile(script_, installScript(nativeOps().launchLine), 0755);
  }
  int runScript(const std::string& pid, const std::string& newApp) {
    return testing::run({"/bin/sh", script_, pid, app_, newApp, work_});
  }
  TempDir tmp_;
  const std::string marker_ = tmp_ / "marker";
  const std::string dir_ = tmp_ / "Программы и $(touch pwned) `x` \"q\" 'q'";
  const std::string app_ = dir_ + "/Support Agent.app";
  const std::string work_ = dir_ + "/.velmar-support-update-1";
  const std::string newApp_ = work_ + "/unpacked/Support Agent 2.app";
  const std::string script_ = work_ + "/apply.sh";
};

TEST_F(InstallScript, SwapsAndRelaunchesTheNewBundle) {
  fs::create_directories(app_ + ".old/stale");  // left by an interrupted update
  ASSERT_EQ(runScript(deadPid(), newApp_), 0);
  EXPECT_EQ(awaitMarker(marker_), "new " + app_ + "/" + kExe + "\n");
  EXPECT_TRUE(readFile(app_ + "/" + kExe).find("new") != std::string::npos);
  // The previous bundle waits for the new instance's clean-up; the work folder is gone.
  EXPECT_TRUE(readFile(app_ + ".old/" + kExe).find("old") != std::string::npos);
  EXPECT_FALSE(exists(app_ + ".old/stale"));
  EXPECT_FALSE(exists(work_));
  EXPECT_FALSE(exists("pwned") || exists(dir_ + "/pwned") || exists(tmp_ / "pwned"));
}

TEST_F(InstallScript, RollsBackAndRelaunchesTheOldBundle) {
  EXPECT_EQ(runScript(deadPid(), work_ + "/unpacked/missing.app"), 1);
  EXPECT_EQ(awaitMarker(marker_), "old " + app_ + "/" + kExe + "\n");
  EXPECT_TRUE(readFile(app_ + "/" + kExe).find("old") != std::string::npos);
  EXPECT_FALSE(exists(app_ + ".old"));
  EXPECT_FALSE(exists(work_));
}

TEST_F(InstallScript, WaitsForTheAgentToExit) {
  base::Process agent;
  ASSERT_TRUE(agent.start({"/bin/sleep", "30"}));
  std::thread killer([&] {
    // While the agent lives the bundle must stay untouched.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(exists(app_ + ".old"));
    EXPECT_FALSE(exists(marker_));
    endProcess(agent);
  });
  EXPECT_EQ(runScript(std::to_string(agent.pid()), newApp_), 0);
  killer.join();
  EXPECT_EQ(awaitMarker(marker_), "new " + app_ + "/" + kExe + "\n");
}

TEST(StartDetached, NewSessionAndNullStreams) {
  SKIP_UNLESS_LINUX("/proc");
  TempDir d;
  const std::string out = d / "out";
  auto st = nativeOps().startDetached(
      {"/bin/sh", "-c",
       "{ cat /proc/$$/stat; readlink /proc/$$/fd/0 /proc/$$/fd/2; } > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"",
       out});
  ASSERT_TRUE(st) << st.error().text();
  const std::string text = awaitMarker(out);
  pid_t pid = 0, session = 0;
  ASSERT_EQ(std::sscanf(text.c_str(), "%d", &pid), 1);
  const std::string afterName = text.substr(text.rfind(')') + 2);  // state ppid pgrp session ...
  char state = 0;
  int ppid = 0, pgrp = 0;
  ASSERT_EQ(std::sscanf(afterName.c_str(), "%c %d %d %d", &state, &ppid, &pgrp, &session), 4);
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(text.find("/dev/null\n/dev/null"), std::string::npos) << text;
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(nativeOps().startDetached({d / "missing"}));
}

// The whole installation: a signed manifest, the package over HTTPS, unpacking, the script.
class ApplyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new testing::TestKeys();
    root_ = new TempDir();
    server_ = new testing::TestServer(*keys_, root_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete root_;
    delete keys_;
  }
  void SetUp() override {
    makeBundle(app_, "old", marker_);
    ops_.executablePath = [this]() -> base::Result<std::string> { return app_ + "/" + kExe; };
    ops_.startDetached = [this](const std::vector<std::string>& argv) -> base::Status {
      started_ = argv;
      return {};
    };
  }
  // Publishes a package and returns its signed manifest.
  Manifest publish(const std::vector<testing::ZipEntry>& entries, const std::string& version = "1.1.0") {
    const std::string name = "pkg" + std::to_string(counter_++) + ".zip";
    testing::makeZip(*root_ / name, entries);
    const std::string data = readFile(*root_ / name);
    Manifest m;
    m.Product = kProductID;
    m.Platform = "linux";
    m.Arch = "amd64";
    m.Version = version;
    m.URL = server_->url("files/" + name);
    m.SHA256 = testing::sha256Hex(data);
    m.Size = static_cast<int64_t>(data.size());
    keys_->signManifest(m);
    return m;
  }
  std::vector<testing::ZipEntry> goodPackage() const {
    return {{"Support Agent.app/Contents/MacOS/support-agent", bundleScript("new", marker_), 0100755}};
  }
  base::Status apply(const Manifest& m, const ProgressFunc& onProgress = {}) {
    return applyWith(base::Context::background(), m, onProgress, testing::testSettings(*keys_), ops_);
  }
  std::vector<std::string> workDirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".velmar-support-update-"))
        out.push_back(e.path().string());
    }
    return out;
  }

  TempDir tmp_;
  const std::string marker_ = tmp_ / "marker";
  const std::string dir_ = tmp_ / "Папка с программами";
  const std::string app_ = dir_ + "/Support Agent.app";
  PlatformOps ops_ = nativeOps();
  std::vector<std::string> started_;
  static inline int counter_ = 0;
  static testing::TestKeys* keys_;
  static TempDir* root_;
  static testing::TestServer* server_;
};
testing::TestKeys* ApplyTest::keys_ = nullptr;
TempDir* ApplyTest::root_ = nullptr;
testing::TestServer* ApplyTest::server_ = nullptr;

TEST_F(ApplyTest, InstallsAndRelaunches) {
  const Manifest m = publish(goodPackage());
  std::vector<ProgressEvent> events;
  auto st = apply(m, [&](const ProgressEvent& e) { events.push_back(e); });
  ASSERT_TRUE(st) << st.error().text();

  ASSERT_EQ(started_.size(), 6u);
  const auto work = workDirs();
  ASSERT_EQ(work.size(), 1u);  // beside the bundle, on its file system
  EXPECT_EQ(started_[0], "/bin/sh");
  EXPECT_EQ(started_[1], work[0] + "/apply.sh");
  EXPECT_EQ(started_[2], std::to_string(::getpid()));
  EXPECT_EQ(started_[3], app_);
  EXPECT_EQ(started_[4], work[0] + "/unpacked/Support Agent.app");
  EXPECT_EQ(started_[5], work[0]);
  EXPECT_FALSE(exists(work[0] + "/update.zip"));
  EXPECT_EQ(readFile(started_[1]), installScript(ops_.launchLine));

  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().Phase, "downloading");
  EXPECT_EQ(events[events.size() - 2].Phase, "verifying");
  EXPECT_EQ(events.back().Phase, "installing");
  EXPECT_EQ(events.back().Downloaded, m.Size);
  EXPECT_EQ(events.back().Total, m.Size);

  // What the script does once this process has gone.
  ASSERT_EQ(testing::run({started_[0], started_[1], deadPid(), started_[3], started_[4], started_[5]}), 0);
  EXPECT_EQ(awaitMarker(marker_), "new " + app_ + "/" + kExe + "\n");
  EXPECT_TRUE(workDirs().empty());
  EXPECT_TRUE(exists(app_ + ".old"));
  cleanupOld(ops_);  // the new instance's first step
  EXPECT_FALSE(exists(app_ + ".old"));
  EXPECT_TRUE(exists(app_ + "/" + kExe));
}

TEST_F(ApplyTest, RefusedManifests) {
  const Manifest good = publish(goodPackage());
  struct Case {
    const char* name;
    void (*change)(Manifest&);
    const char* err;
    bool resign;
  } cases[] = {
      {"equal", [](Manifest& m) { m.Version = "1.0.0"; }, "откат на версию 1.0.0 запрещён (текущая 1.0.0)",
       true},
      {"older", [](Manifest& m) { m.Version = "v0.9"; }, "откат на версию v0.9 запрещён (текущая 1.0.0)",
       true},
      {"product", [](Manifest& m) { m.Product = "other"; },
       "манифест предназначен для другого продукта (other вместо support-agent)", true},
      {"platform", [](Manifest& m) { m.Platform = "darwin"; },
       "манифест предназначен для другой платформы (darwin вместо linux)", true},
      {"arch", [](Manifest& m) { m.Arch = "arm64"; },
       "манифест предназначен для другой архитектуры (arm64 вместо amd64)", true},
      {"tampered", [](Manifest& m) { m.URL += "?x"; },
       "подпись манифеста обновления не прошла проверку Ed25519", false},
      {"hash", [](Manifest& m) { m.SHA256 = std::string(64, '0'); },
       "контрольная сумма SHA-256 не совпадает (ожидалось 000000000000, получено ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good;
    c.change(m);
    if (c.resign) keys_->signManifest(m);
    auto st = apply(m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.err)) << st.error().text();
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(workDirs().empty());
  }
  Settings s = testing::testSettings(*keys_);
  s.publicKey = "";
  EXPECT_EQ(applyWith(base::Context::background(), good, {}, s, ops_).error().text(),
            "некорректный публичный ключ Ed25519");
}

TEST_F(ApplyTest, RefusedPackagesLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::vector<testing::ZipEntry> entries;
    const char* err;
  } cases[] = {
      {"traversal",
       {{"Support Agent.app/Contents/MacOS/support-agent", "x", 0100755}, {"../../evil", "x"}},
       "ошибка распаковки обновления: недопустимое имя в архиве: \"../../evil\""},
      {"no bundle",
       {{"Contents/MacOS/support-agent", "x", 0100755}},
       "в архиве обновления не найден .app бандл"},
      {"no program",
       {{"Support Agent.app/Contents/Info.plist", "x"}},
       "в обновлении нет исполняемого файла Contents/MacOS/support-agent"},
      {"program not executable",
       {{"Support Agent.app/Contents/MacOS/support-agent", "x", 0100644}},
       "в обновлении нет исполняемого файла Contents/MacOS/support-agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = apply(publish(c.entries));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.err);
    EXPECT_TRUE(workDirs().empty());
    EXPECT_FALSE(exists(tmp_ / "evil") || exists(dir_ + "/evil"));
  }
  ops_.startDetached = [](const std::vector<std::string>&) -> base::Status {
    return base::fail("нет /bin/sh");
  };
  EXPECT_EQ(apply(publish(goodPackage())).error().text(),
            "не удалось запустить скрипт обновления: нет /bin/sh");
  EXPECT_TRUE(workDirs().empty());
}

TEST_F(ApplyTest, WhereTheProgramRuns) {
  const Manifest m = publish(goodPackage());
  ops_.executablePath = [this]() -> base::Result<std::string> { return tmp_ / "support-agent"; };
  EXPECT_EQ(apply(m).error().text(), "автообновление на macOS работает только из бандла .app");
  ops_.executablePath = []() -> base::Result<std::string> {
    return "/Volumes/Agent/X.app/" + std::string(kExe);
  };
  EXPECT_TRUE(apply(m).error().text().starts_with("перетащите приложение из образа DMG"));
  ops_.executablePath = []() -> base::Result<std::string> { return base::fail("нет /proc"); };
  EXPECT_EQ(apply(m).error().text(), "не удалось определить путь приложения: нет /proc");
  EXPECT_TRUE(started_.empty());
}

TEST(CleanupOld, RemovesOnlyTheOldBundle) {
  TempDir d;
  makeBundle(d / "A.app", "a", d / "m");
  fs::create_directories(d / "A.app.old/Contents");
  fs::create_directories(d / "keep");
  ASSERT_EQ(::symlink((d / "keep").c_str(), (d / "B.app.old").c_str()), 0);
  makeBundle(d / "B.app", "b", d / "m");
  PlatformOps ops;
  ops.executablePath = [&]() -> base::Result<std::string> {
    return d / "A.app/Contents/MacOS/support-agent";
  };
  cleanupOld(ops);
  EXPECT_FALSE(exists(d / "A.app.old"));
  EXPECT_TRUE(exists(d / "A.app"));
  ops.executablePath = [&]() -> base::Result<std::string> {
    return d / "B.app/Contents/MacOS/support-agent";
  };
  cleanupOld(ops);  // a link in its place goes, what it points to stays
  EXPECT_FALSE(exists(d / "B.app.old"));
  EXPECT_TRUE(exists(d / "keep"));
  ops.executablePath = []() -> base::Result<std::string> { return base::fail("x"); };
  cleanupOld(ops);  // nothing to do, nothing thrown
}

}  // namespace
}  // namespace updater
