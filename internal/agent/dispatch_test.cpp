#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/agent/harness.h"
#include "internal/base/text.h"
#include "internal/transfer/s3_fixture.h"

namespace agent::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Line = std::pair<std::string, std::string>;  // a feed entry: text, detail
constexpr const char* kLocked = "CONTROL_LOCKED: управление перехвачено";
constexpr const char* kCancelled = "выполнение прервано: управление перехвачено или команда отменена";

// A fresh directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "dispatch-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

proto::Msg command(std::string type, std::string peer = "p1", std::string id = "p1:c") {
  proto::Msg m = msg(std::move(type), std::move(id));
  m.peerId = std::move(peer);
  return m;
}

// An agent with recording substitutes for the platform seams. startRelay() runs it against
// an in-memory relay connection when a test needs the session loop.
class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    AgentOps ops;
    ops.dial = [this](const base::Ctx& ctx, const std::string&) -> base::Result<std::shared_ptr<ws::Conn>> {
      if (!dialed_.exchange(true)) return std::shared_ptr<ws::Conn>(conn);
      ctx->wait();
      return base::fail("no relay");
    };
    ops.captureScreen = [this](const std::string&) -> base::Result<ScreenshotData> {
      ++captures;
      ScreenshotData s;
      s.jpeg = "\xFF\xD8 jpeg";
      s.info["width"] = 1920;
      return s;
    };
    ops.getClipboardText = [this]() -> base::Result<std::string> {
      ++clipboardReads;
      return clipboard;
    };
    ops.setClipboardText = [this](const std::string& t) -> base::Status {
      std::lock_guard g(mu_);
      if (!clipboardSetError.empty()) return base::fail(clipboardSetError);
      clipboardSets.push_back(t);
      return {};
    };
    ops.largeUpload = [this](const base::Ctx& ctx, const proto::Msg& m,
                             const AgentOps::ProgressFunc& progress) -> base::Result<boost::json::object> {
      ++largeUploads;
      proto::Msg p = msg("large_upload_progress");
      p.transferId = m.transferId;
      progress(p);
      if (m.action == "wait") {
        ctx->wait();
        return base::fail(*ctx->err());
      }
      return boost::json::object{{"movedTo", ""}};
    };
    ops.webrtcSupported = [] { return true; };
    ops.mainDisplayLogicalSize = [this] { return display; };
    ops.screen.displays = [] {
      return std::vector<DisplayInfo>{{"DUMMY0", "DUMMY0", 0, 0, 1440, 900, 2880, 1800, 2, true},
                                      {"DUMMY1", "DUMMY1", 1440, 0, 800, 600, 800, 600, 1, false}};
    };
    ops.desktopDir = [this]() -> base::Result<std::string> { return dir / "Desktop"; };
    agent = Agent::New("ws://relay.test/support-relay/agent", std::make_unique<MemoryAudit>(audit_), ops);
  }
  ~DispatchTest() override {
    agent->Shutdown("конец теста");
    if (runner_.joinable()) runner_.join();
  }

  void startRelay() {
    runner_ = std::thread([this] { agent->Run(); });
    agent->OpenAccess();
    conn->send(msg("frame_ack"));  // any session message: once it is read, serve has adopted conn
    ASSERT_TRUE(eventually([&] { return dialed_.load(); }));
  }

  proto::Msg handle(const proto::Msg& m) { return agent->Handle(m); }

  void lockTo(std::vector<std::string> allowed) {
    proto::Msg l = msg("control_lock");
    l.locked = true;
    l.epoch = 1;
    l.allowPeers = std::move(allowed);
    agent->handleControlLock(l);
  }

  std::vector<std::string> auditLines() {
    std::lock_guard g(audit_->mu);
    return audit_->lines;
  }
  bool audited(const std::string& line) {
    auto l = auditLines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::vector<std::pair<std::string, std::string>> feed() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : agent->Snapshot().Feed) out.emplace_back(e->Text, e->Detail);
    return out;
  }

  TempDir dir;
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>();
  std::atomic<int> captures{0}, clipboardReads{0}, largeUploads{0};
  std::string clipboard;
  std::vector<std::string> clipboardSets;  // guarded by mu_
  std::string clipboardSetError;           // guarded by mu_; set: writing the clipboard fails so
  std::pair<double, double> display{0, 0};
  std::mutex mu_;
  std::shared_ptr<MemoryAudit::Shared> audit_ = std::make_shared<MemoryAudit::Shared>();
  std::atomic<bool> dialed_{false};
  std::unique_ptr<Agent> agent;
  std::thread runner_;
};

TEST_F(DispatchTest, UnknownTypesAreNamedQuoted) {
  struct Case {
    std::string type, error;
  } cases[] = {
      {"bogus", "неизвестная команда \"bogus\""},
      {"", "неизвестная команда \"\""},
      {"x\"\n\xff", "неизвестная команда \"x\\\"\\n\\xff\""},
      {"input", "неизвестная команда \"input\""},  // session-level types never reach Handle
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = handle(command(c.type));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_FALSE(r.ok);
  }
}

TEST_F(DispatchTest, TheControlLockRefusesOtherOperatorsBeforeAnyWork) {
  agent->OpenAccess();
  writeFile(dir / "f.txt", "data");
  lockTo({"p1"});
  const std::string ran = dir / "ran";
  struct Case {
    std::string name;
    proto::Msg m;
  };
  std::vector<Case> cases;
  auto add = [&](std::string type, std::function<void(proto::Msg&)> fill = {}) {
    proto::Msg m = command(type, "p2", "p2:" + type);
    if (fill) fill(m);
    cases.push_back({type, m});
  };
  add("exec", [&](proto::Msg& m) { m.cmd = "touch " + ran; });
  add("download", [&](proto::Msg& m) { m.path = dir / "f.txt"; });
  add("upload", [&](proto::Msg& m) {
    m.path = "@desktop/x.txt";
    m.data = "x";
  });
  add("upload", [&](proto::Msg& m) {
    m.path = dir / "direct.txt";
    m.data = "x";
  });
  add("large_upload", [&](proto::Msg& m) { m.sourcePath = dir / "f.txt"; });
  add("screenshot");
  add("clipboard_get");
  add("clipboard_set", [](proto::Msg& m) { m.text = "x"; });
  add("elevate");
  // While locked, a command whose operator cannot be told is refused too.
  proto::Msg anonymous = command("download", "", "no-prefix");
  anonymous.path = dir / "f.txt";
  cases.push_back({"download without a peer", anonymous});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = handle(c.m);
    EXPECT_EQ(r.error, kLocked);
    EXPECT_EQ(r.exitCode, -1);
  }
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_FALSE(fs::exists(dir / "direct.txt"));
  EXPECT_FALSE(fs::exists(dir / "Desktop"));
  EXPECT_EQ(captures + clipboardReads + largeUploads, 0);
  EXPECT_TRUE(clipboardSets.empty());
  // Only exec announces itself before the lock test, and so only it is told refused.
  auto f = feed();
  ASSERT_EQ(f.size(), 4u);  // "access opened", the lock, then the exec and its refusal
  EXPECT_EQ(f[1].first, "Управление передано одному специалисту");
  EXPECT_EQ(f[2].first, "Выполнение настройки специалистом");
  EXPECT_EQ(f[3].first, "Команда отклонена: Выполнение настройки специалистом — управление у другого специалиста");
  EXPECT_TRUE(audited("exec [] (Выполнение настройки специалистом): touch " + ran));
  for (const auto& l : auditLines()) EXPECT_EQ(l.find("exec завершена"), std::string::npos) << l;

  // The holder, a command id carrying its prefix, and the commands outside the lock go on.
  proto::Msg mine = command("download", "", "p1:d");
  mine.path = dir / "f.txt";
  EXPECT_TRUE(handle(mine).ok);
  EXPECT_TRUE(handle(command("status", "p2")).ok);
  EXPECT_TRUE(handle(command("sysinfo", "p2")).ok);
}

TEST_F(DispatchTest, ConsentIsCheckedBeforeCaptureAndClipboard) {
  // Access closed: neither screen nor input is allowed.
  struct Case {
    std::string type, error;
  } cases[] = {
      {"screenshot", "клиент не включил демонстрацию экрана"},
      {"clipboard_get", "клиент не разрешил управление мышью и клавиатурой"},
      {"clipboard_set", "клиент не разрешил управление мышью и клавиатурой"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = handle(command(c.type));
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.exitCode, -1);
  }
  EXPECT_TRUE(feed().empty());
  EXPECT_EQ(captures + clipboardReads, 0);
  EXPECT_TRUE(clipboardSets.empty());
}

TEST_F(DispatchTest, ExecFeedAndAuditLines) {
  const std::string longTitle(300, 'T');
  struct Case {
    std::string name, title, cmd, shell, text, detail, audit;
  } cases[] = {
      {"no title", "  ", "echo hi", "", "Выполнение настройки специалистом", "echo hi",
       "exec [] (Выполнение настройки специалистом): echo hi"},
      {"long title", longTitle, "true", "", std::string(120, 'T') + "…", "true",
       "exec [] (" + longTitle + "): true"},
      {"title with a line break", " Очистка\n кэша ", "  true  ", "", "Очистка кэша", "true",
       "exec [] (Очистка\n кэша): true"},
      {"secret masked", "Вход", "echo --password=hunter2 && echo ok", "", "Вход",
       "echo --password=*** && echo ok", "exec [] (Вход): echo --password=*** && echo ok"},
      {"shell named", "Сеть", "echo net", "zsh", "Сеть", "[zsh] echo net", "exec [zsh] (Сеть): echo net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::Msg m = command("exec");
    m.title = c.title;
    m.cmd = c.cmd;
    m.shell = c.shell;
    handle(m);
    ASSERT_GE(feed().size(), 2u);
    EXPECT_EQ(feed().end()[-2], Line(c.text, c.detail));
    // The audit sink turns control characters into spaces.
    std::string expected = c.audit;
    std::replace(expected.begin(), expected.end(), '\n', ' ');
    EXPECT_TRUE(audited(expected)) << expected;
  }
  for (const auto& l : auditLines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

// Every form of secret an operator's command may carry, through the real feed and audit log.
// The operator is locked out, so each command is announced and then refused: nothing runs.
TEST_F(DispatchTest, ExecSecretsAreMaskedInTheFeedAndTheAuditLog) {
  lockTo({"p9"});
  struct Case {
    std::string cmd, shown;
  } cases[] = {
      {"mysql -uroot -pHunter2x db", "mysql -uroot -p*** db"},
      {"mysql -p'Hunter2x' db", "mysql -p*** db"},
      {"mysqldump --password=Hunter2x db", "mysqldump --password=*** db"},
      {"mysql --password Hunter2x db", "mysql --password *** db"},
      {"curl -u admin:Hunter2x https://h/", "curl -u admin:*** https://h/"},
      {"curl --user admin:Hunter2x https://h/", "curl --user admin:*** https://h/"},
      {"sshpass -p Hunter2x ssh u@h", "sshpass -p *** ssh u@h"},
      {"wget https://admin:Hunter2x@h/f", "wget https://admin:***@h/f"},
      {"psql postgresql://u:Hunter2x@h/db", "psql postgresql://u:***@h/db"},
      {"curl -H 'Authorization: Basic SHVudGVyMng=' h", "curl -H 'Authorization: Basic ***' h"},
      {"curl -H 'Authorization: Bearer Hunter2x' h", "curl -H 'Authorization: Bearer ***' h"},
      {"echo Hunter2x | sudo -S id", "echo *** | sudo -S id"},
      {"printf 'Hunter2x\\n' | sudo -S id", "printf *** | sudo -S id"},
      {"AWS_SECRET_ACCESS_KEY=Hunter2x aws s3 ls", "AWS_SECRET_ACCESS_KEY=*** aws s3 ls"},
      {"GITLAB_TOKEN=Hunter2x ./deploy", "GITLAB_TOKEN=*** ./deploy"},
      {"PGPASSWORD=Hunter2x psql", "PGPASSWORD=*** psql"},
      {"openssl pkcs12 -in a.p12 -passin pass:Hunter2x -passout pass:Hunter2x",
       "openssl pkcs12 -in a.p12 -passin pass:*** -passout pass:***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    proto::Msg m = command("exec");
    m.cmd = c.cmd;
    EXPECT_EQ(handle(m).error, kLocked);
    EXPECT_EQ(feed().end()[-2], Line("Выполнение настройки специалистом", c.shown));
    EXPECT_TRUE(audited("exec [] (Выполнение настройки специалистом): " + c.shown));
  }
  // The title and the shell label are masked the same way.
  proto::Msg m = command("exec");
  m.title = "Вход: mysql -pHunter2x";
  m.shell = "PGPASSWORD=Hunter2x sh";
  m.cmd = "true";
  handle(m);
  EXPECT_EQ(feed().end()[-2], Line("Вход: mysql -p***", "[PGPASSWORD=*** sh] true"));
  EXPECT_TRUE(audited("exec [PGPASSWORD=*** sh] (Вход: mysql -p***): true"));
  for (const auto& [text, detail] : feed()) EXPECT_EQ((text + detail).find("Hunter2x"), std::string::npos);
  for (const auto& l : auditLines()) EXPECT_EQ(l.find("Hunter2x"), std::string::npos) << l;
}

TEST_F(DispatchTest, ExecRunsTheUnmaskedCommandAndLogsItsEnd) {
  agent->OpenAccess();
  struct Case {
    std::string cmd;
    bool ok;
    int64_t exitCode;
    std::string out, error, audit;
  } cases[] = {
      {"p=s3cret; echo password=$p", true, 0, "password=s3cret\n", "", "exec завершена: код 0 "},
      {"exit 3", false, 3, "", "", "exec завершена: код 3 "},
      // A NUL would cut the command short for the shell: refused, never run.
      {std::string("echo a\0; touch ", 15) + (dir / "nul"), false, -1, "", "команда содержит нулевой байт",
       "exec завершена: код -1 команда содержит нулевой байт"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    proto::Msg m = command("exec");
    m.cmd = c.cmd;
    auto r = handle(m);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.stdOut, c.out);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(audited(c.audit)) << c.audit;
  }
  EXPECT_FALSE(fs::exists(dir / "nul"));
}

TEST_F(DispatchTest, StatusSysinfoAndClipboardLines) {
  agent->OpenAccess();
  proto::Msg status = command("status");
  status.text = "  Проверяю\tнастройки  " + std::string(300, 'x');
  EXPECT_TRUE(handle(status).ok);
  EXPECT_EQ(feed().back(), Line("Проверяю настройки " + std::string(181, 'x') + "…", std::string()));

  EXPECT_TRUE(handle(command("sysinfo")).ok);
  EXPECT_EQ(feed().end()[-2], Line("Проверка сведений о компьютере", "sysinfo: запрос сведений о системе"));
  EXPECT_TRUE(audited("ЛЕНТА: Проверка сведений о компьютере | sysinfo: запрос сведений о системе"));

  // 262144 bytes cut on a character boundary: "я" is two bytes and would straddle the cap.
  clipboard = std::string(262143, 'a') + "я" + "tail";
  auto r = handle(command("clipboard_get"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, std::string(262143, 'a'));
  EXPECT_EQ(feed().end()[-2], Line("Специалист запросил буфер обмена", "clipboard_get: чтение буфера обмена"));

  const size_t lines = feed().size();
  proto::Msg set = command("clipboard_set");
  set.text = std::string(300000, 'b');
  EXPECT_TRUE(handle(set).ok);
  set.text.clear();
  EXPECT_TRUE(handle(set).ok);
  std::lock_guard g(mu_);
  ASSERT_EQ(clipboardSets.size(), 2u);
  EXPECT_EQ(clipboardSets[0], std::string(262144, 'b'));
  EXPECT_EQ(clipboardSets[1], "");
  // Each write of the user's clipboard is told once it is done.
  ASSERT_EQ(feed().size(), lines + 2);
  EXPECT_EQ(feed().back(), Line("Специалист записал текст в буфер обмена", ""));
}

TEST_F(DispatchTest, ScreenshotAnnouncesTheFirstViewOnly) {
  agent->OpenAccess();
  for (int i = 0; i < 2; ++i) {
    auto r = handle(command("screenshot"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, "\xFF\xD8 jpeg");
    EXPECT_EQ(r.info.at("width").as_int64(), 1920);
  }
  EXPECT_EQ(captures, 2);
  auto f = feed();
  EXPECT_EQ(
      std::count(f.begin(), f.end(), Line("Специалист просматривает экран", "screenshot: захват экрана")), 1);
  // A new access period announces again.
  agent->CloseAccess();
  agent->OpenAccess();
  handle(command("screenshot"));
  EXPECT_EQ(feed().end()[-2].first, "Специалист просматривает экран");
}

TEST_F(DispatchTest, FileAccessIsAnnouncedOnTheFirstChunkWhateverItsOffset) {
  agent->OpenAccess();
  const std::string file = dir / "report.pdf";
  writeFile(file, std::string(3000, 'r'));
  struct Step {
    std::string type, peer, path;
    int64_t offset;
    bool announced;
  } steps[] = {
      {"download", "p1", file, 0, true},
      {"download", "p1", file, 1000, false},
      {"download", "p1", file, 0, true},              // offset 0 is always announced
      {"download", "p2", file, 1000, true},           // another operator
      {"download", "p1", dir / "other", 2000, true},  // a first chunk in the middle
      {"upload", "p1", dir / "in.bin", 1000, true},
      {"upload", "p1", dir / "in.bin", 2000, false},
      {"upload", "p1", file, 1000, true},  // upload and download of one path are apart
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.type + " " + s.peer + " " + s.path + " " + std::to_string(s.offset));
    const size_t before = feed().size();
    proto::Msg m = command(s.type, s.peer, s.peer + ":x");
    m.path = s.path;
    m.offset = s.offset;
    m.data = "d";
    handle(m);
    // Every chunk here ends its file (or fails): its outcome follows the announcement.
    ASSERT_EQ(feed().size(), before + (s.announced ? 2 : 1));
    if (!s.announced) continue;
    const std::string name(fs::path(s.path).filename());
    if (s.type == "download") {
      EXPECT_EQ(feed().end()[-2], Line("Передача файла специалисту: " + name, "Скачивание файла: " + s.path));
      EXPECT_EQ(auditLines().end()[-2], "download: " + s.path);
    } else {
      EXPECT_EQ(feed().end()[-2], Line("Получение файла: " + name, "Загрузка файла: " + s.path));
      EXPECT_EQ(auditLines().end()[-2], "upload: " + s.path);
    }
  }
  // Desktop uploads show the name alone; the next access period starts afresh.
  proto::Msg d = command("upload");
  d.path = "@desktop/dir/Отчёт.txt";
  d.data = "x";
  handle(d);
  EXPECT_EQ(feed().end()[-2],
            Line("Передача файла на Рабочий стол: Отчёт.txt", "Загрузка файла: @desktop/dir/Отчёт.txt"));
  agent->CloseAccess();
  agent->OpenAccess();
  const size_t before = feed().size();
  proto::Msg again = command("download");
  again.path = file;
  again.offset = 1000;
  handle(again);
  EXPECT_EQ(feed().size(), before + 2);
}

// A cancel naming a Desktop upload's path, or one of all the operator's work, deletes its part
// file and tells the user; another operator's upload goes on.
TEST_F(DispatchTest, ACancelDropsTheOperatorsUnfinishedDesktopUploads) {
  agent->OpenAccess();
  for (const auto& [name, peer] : {std::pair{"a.txt", "p1"}, {"b.txt", "p1"}, {"c.txt", "p2"}}) {
    proto::Msg m = command("upload", peer, std::string(peer) + ":u");
    m.path = std::string("@desktop/") + name;
    m.data = std::string(transfer::kUploadChunk, 'x');  // a whole chunk: more is to come
    ASSERT_TRUE(handle(m).ok);
  }
  auto partFiles = [&] {
    const fs::directory_iterator all(dir / "Desktop");
    return std::distance(fs::begin(all), fs::end(all));
  };
  ASSERT_EQ(partFiles(), 3);

  proto::Msg one = command("cancel");
  one.path = "@desktop/a.txt";
  agent->handleCancel(one);
  EXPECT_EQ(partFiles(), 2);
  EXPECT_EQ(feed().back().first, "Передача файла на Рабочий стол прервана: a.txt");
  agent->handleCancel(command("cancel"));  // all of p1's work
  EXPECT_EQ(partFiles(), 1);
  EXPECT_EQ(feed().back().first, "Передача файла на Рабочий стол прервана: b.txt");
  const size_t told = feed().size();
  agent->handleCancel(command("cancel"));
  EXPECT_EQ(feed().size(), told);

  proto::Msg last = command("upload", "p2", "p2:u");
  last.path = "@desktop/c.txt";
  last.offset = transfer::kUploadChunk;
  last.data = "end";
  last.final = true;
  EXPECT_TRUE(handle(last).ok);
  EXPECT_TRUE(fs::exists(dir / "Desktop/c.txt"));
}

// Switching file transfer off, or closing access, deletes every unfinished Desktop upload and
// tells the user of each, after the switch's own line.
TEST_F(DispatchTest, UnfinishedDesktopUploadsAreToldWhenAStopDeletesThem) {
  struct Stop {
    std::function<void(Agent&)> run;
    std::string line;  // the stop's own, told first
  } stops[] = {
      {[](Agent& a) { a.SetPermission(Permission::kFiles, false); }, permissionChangeLine(Permission::kFiles, false)},
      {[](Agent& a) { a.CloseAccess(); }, "Доступ закрыт пользователем"},
  };
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.line);
    agent->SetPermission(Permission::kFiles, true);
    agent->OpenAccess();
    proto::Msg m = command("upload", "p1", "p1:u");
    m.path = "@desktop/отчёт.txt";
    m.data = std::string(transfer::kUploadChunk, 'x');
    ASSERT_TRUE(handle(m).ok);
    stop.run(*agent);
    auto f = feed();
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f.end()[-2].first, stop.line);
    EXPECT_EQ(f.back().first, "Передача файла на Рабочий стол прервана: отчёт.txt");
    EXPECT_TRUE(fs::is_empty(dir / "Desktop"));
  }
}

TEST_F(DispatchTest, LongCommandsTitlesAndPathsAreCutInTheFeedAndTheAuditLog) {
  agent->OpenAccess();
  const std::string huge(12 * 1048576, 'y');
  const std::string cut = std::string(base::kShownTextCap, 'y') + "…(обрезано, 12582912 байт)";
  proto::Msg exec = command("exec");
  exec.cmd = "echo " + huge;
  exec.title = huge;
  exec.shell = huge;
  proto::Msg download = command("download");
  download.path = dir / huge;
  proto::Msg upload = command("upload");
  upload.path = dir / huge;
  upload.data = "x";
  const std::string pathCut =
      (dir / huge).substr(0, base::kShownTextCap) + "…(обрезано, " + std::to_string(dir.path().string().size() + 1 + huge.size()) + " байт)";
  for (const proto::Msg& m : {exec, download, upload}) {
    SCOPED_TRACE(m.type);
    const size_t auditBefore = auditLines().size();
    handle(m);
    const Line shown = feed().end()[-2];
    EXPECT_LE(shown.first.size() + shown.second.size(), 3 * base::kShownTextCap);
    const auto lines = auditLines();
    for (size_t k = auditBefore; k < lines.size(); ++k) EXPECT_LE(lines[k].size(), 4 * base::kShownTextCap) << k;
    if (m.type == "exec") {
      EXPECT_EQ(shown.second, "[" + cut + "] echo " + std::string(base::kShownTextCap - 5, 'y') + "…(обрезано, 12582917 байт)");
      EXPECT_TRUE(audited("exec [" + cut + "] (" + cut + "): " + shown.second.substr(cut.size() + 3)));
    } else {
      EXPECT_EQ(shown.second, (m.type == "download" ? "Скачивание файла: " : "Загрузка файла: ") + pathCut);
      EXPECT_TRUE(audited(m.type + ": " + pathCut));
    }
  }
}

TEST_F(DispatchTest, InvisibleFormatCharactersAreShownAndRefusedInDesktopNames) {
  agent->OpenAccess();
  proto::Msg m = command("upload");
  m.path = "@desktop/invoice\u202Efdp.exe";
  m.data = "MZ";
  auto r = handle(m);
  EXPECT_EQ(r.error, "некорректное имя файла для Рабочего стола");
  EXPECT_FALSE(fs::exists(dir / "Desktop"));
  EXPECT_EQ(feed().end()[-2], Line("Передача файла на Рабочий стол: invoice\\u202Efdp.exe",
                                "Загрузка файла: @desktop/invoice\\u202Efdp.exe"));
  EXPECT_TRUE(audited("upload: @desktop/invoice\\u202Efdp.exe"));

  proto::Msg e = command("exec");
  e.title = "Очистка\u2066 кэша";
  e.cmd = "echo ok #\u202E";
  handle(e);
  EXPECT_EQ(feed().end()[-2], Line("Очистка\\u2066 кэша", "echo ok #\\u202E"));
  EXPECT_TRUE(audited("exec [] (Очистка\\u2066 кэша): echo ok #\\u202E"));
  for (const auto& l : auditLines()) EXPECT_EQ(l.find("\u202E"), std::string::npos) << l;
}

TEST_F(DispatchTest, ADownloadThroughALinkNamesTheFileRead) {
  agent->OpenAccess();
  writeFile(dir / "id_ed25519", "key");
  fs::create_symlink(dir / "id_ed25519", dir / "photo.jpg");
  proto::Msg m = command("download");
  m.path = dir / "photo.jpg";
  auto r = handle(m);
  EXPECT_EQ(r.data, "key");
  const std::string shown = m.path + " → " + (dir / "id_ed25519");
  EXPECT_EQ(feed().end()[-2], Line("Передача файла специалисту: id_ed25519", "Скачивание файла: " + shown));
  EXPECT_EQ(auditLines().end()[-2], "download: " + shown);

  // Pointed elsewhere, the same link is a new file: its next chunk is announced again.
  writeFile(dir / "notes.txt", std::string(3000, 'n'));
  fs::remove(dir / "photo.jpg");
  fs::create_symlink(dir / "notes.txt", dir / "photo.jpg");
  m.offset = 1000;
  handle(m);
  EXPECT_EQ(auditLines().end()[-2], "download: " + m.path + " → " + (dir / "notes.txt"));
}

TEST_F(DispatchTest, SysinfoReportsThisMachine) {
  display = {1440.9, 900.2};
  agent->OpenAccess();
  auto r = handle(command("sysinfo"));
  ASSERT_TRUE(r.ok);
  const auto& info = r.info;

  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  std::string os(u.sysname);
  std::transform(os.begin(), os.end(), os.begin(), ::tolower);
  const std::string machine(u.machine);
  const std::string arch = machine == "x86_64" ? "amd64" : machine == "aarch64" ? "arm64" : machine;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const char* user = std::getenv("USER");

  EXPECT_EQ(info.at("os").as_string(), os);
  EXPECT_EQ(info.at("arch").as_string(), arch);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(info.at("os").as_string(), "linux");
  EXPECT_EQ(info.at("arch").as_string(), "amd64");
#endif
  EXPECT_EQ(info.at("hostname").as_string(), host);
  EXPECT_EQ(info.at("user").as_string(), user ? user : "");
#ifdef __linux__
  EXPECT_EQ(fs::path(std::string(info.at("agentPath").as_string())), fs::canonical("/proc/self/exe"));
#endif
  EXPECT_EQ(info.at("webrtc").as_bool(), true);
  EXPECT_EQ(info.at("logicalW").as_int64(), 1440);
  EXPECT_EQ(info.at("logicalH").as_int64(), 900);
  EXPECT_EQ(info.at("screenEnabled").as_bool(), true);
  EXPECT_EQ(info.at("inputEnabled").as_bool(), true);
  EXPECT_EQ(info.contains("macos_version"), fs::exists("/usr/bin/sw_vers"));
  EXPECT_EQ(boost::json::serialize(info.at("displays")),
            R"([{"id":"DUMMY0","name":"DUMMY0","x":0,"y":0,"width":1440,"height":900,"pixelWidth":2880,)"
            R"("pixelHeight":1800,"scale":2E0,"main":true},{"id":"DUMMY1","name":"DUMMY1","x":1440,"y":0,)"
            R"("width":800,"height":600,"pixelWidth":800,"pixelHeight":600,"scale":1E0,"main":false}])");

  // RFC 3339 to the second, local time, within moments of now.
  const std::string t(info.at("time").as_string());
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(t, parts, std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(Z|[+-]\d\d:\d\d))")))
      << t;
  std::tm tm{};
  ::strptime(parts[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  tm.tm_isdst = local.tm_isdst;
  EXPECT_LE(std::abs(std::difftime(std::mktime(&tm), now)), 5.0);

  // A display size that is not known leaves both keys out; so does access closed for consent.
  display = {1440, 0};
  agent->CloseAccess();
  auto r2 = handle(command("sysinfo"));
  EXPECT_FALSE(r2.info.contains("logicalW"));
  EXPECT_FALSE(r2.info.contains("logicalH"));
  EXPECT_EQ(r2.info.at("screenEnabled").as_bool(), false);
}

TEST_F(DispatchTest, LargeUploadIsCancellableAndReportsProgress) {
  startRelay();
  proto::Msg nul = command("large_upload", "p1", "p1:nul");
  nul.sourcePath = std::string("/etc\0/passwd", 12);
  EXPECT_EQ(handle(nul).error, "путь к файлу содержит нулевой байт");
  EXPECT_EQ(largeUploads, 0);

  proto::Msg m = command("large_upload", "p1", "p1:lu");
  m.action = "wait";
  m.transferId = "t-1";
  conn->send(m);
  ASSERT_TRUE(conn->waitFor([](const std::vector<proto::Msg>& w) {
    return std::any_of(w.begin(), w.end(), [](const proto::Msg& x) {
      return x.type == "large_upload_progress" && x.transferId == "t-1" && x.id.empty();
    });
  }));
  proto::Msg cancel = msg("cancel", "c1");
  cancel.targetId = "p1:lu";
  conn->send(cancel);
  auto r = conn->reply("p1:lu");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "result");
  EXPECT_EQ(r->error, "context canceled");
  EXPECT_EQ(r->exitCode, -1);

  proto::Msg done = command("large_upload", "p1", "p1:lu2");
  auto r2 = handle(done);
  EXPECT_TRUE(r2.ok);
  EXPECT_TRUE(r2.info.contains("movedTo"));
}

// The real upload (no substitute seam) to the local S3-compatible server: the agent's feed,
// audit and connection reach it, and a cancel stops a part the storage side holds.
TEST(DispatchLargeUpload, TheRealUploadSendsProgressAndIsCancelled) {
  transfer::testing::S3Fixture s3;
  if (!s3.available()) GTEST_SKIP() << "local S3 server unavailable: " << s3.why();
  TempDir d;
  writeFile(d / "f.bin", std::string(1048576, 'f'));
  auto up = s3.create("agent", 1);
  ASSERT_EQ(up.urls.size(), 1u);
  Harness h;
  auto conn = h.openWithCode();
  proto::Msg m = command("large_upload", "p1", "p1:9");
  m.sourcePath = d / "f.bin";
  m.transferId = "tx";
  m.presignedParts = {{1, up.urls[0]}};
  conn->send(m);
  auto reply = conn->reply("p1:9", 30s);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->ok) << reply->error;
  EXPECT_EQ(reply->info.at("sizeBytes"), 1048576);
  EXPECT_EQ(reply->info.at("movedTo"), "");
  bool progress = false;
  for (const auto& w : conn->written()) progress |= w.type == "large_upload_progress" && w.transferId == "tx";
  EXPECT_TRUE(progress);
  EXPECT_TRUE(h.audited("large_upload: " + (d / "f.bin") + " (compress=false, parts=1)"));
  auto f = h.feedTexts();
  EXPECT_NE(std::find(f.begin(), f.end(), "Выгрузка базы: f.bin"), f.end());

  s3.fault("stall", 1);
  m.id = "p1:10";
  conn->send(m);
  for (int i = 0; i < 500; ++i) {
    auto log = s3.control("log").as_array();
    if (!log.empty() && log.back().at("fault") == "stall") break;
    std::this_thread::sleep_for(10ms);
  }
  proto::Msg c = msg("cancel");
  c.peerId = "p1";
  c.targetId = "p1:10";
  conn->send(c);
  reply = conn->reply("p1:10", 30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->error, "context canceled");
}

// Desktop uploads end with the operator (the last one leaving) and with access: their part
// files are deleted, and once access is closed nothing at all is written.
TEST_F(DispatchTest, UploadsEndWhenTheOperatorLeavesAndWhenAccessCloses) {
  startRelay();
  const std::string desktop = dir / "Desktop";
  auto chunk = [&](std::string path, int64_t offset) {
    proto::Msg m = command("upload");
    m.path = std::move(path);
    m.offset = offset;
    m.data = std::string(1048576, 'u');
    return m;
  };
  ASSERT_TRUE(handle(chunk("@desktop/a.bin", 0)).ok);
  ASSERT_FALSE(fs::is_empty(desktop));
  conn->send(msg("operator_disconnected"));
  ASSERT_TRUE(eventually([&] { return fs::is_empty(desktop); }));
  EXPECT_EQ(handle(chunk("@desktop/a.bin", 1048576)).error, "загрузка файла была прервана");

  ASSERT_TRUE(handle(chunk("@desktop/b.bin", 0)).ok);
  agent->CloseAccess();
  EXPECT_TRUE(fs::is_empty(desktop));
  for (const auto& [path, offset] : {std::pair<std::string, int64_t>{"@desktop/b.bin", 1048576},
                                     {"@desktop/new.bin", 0},
                                     {dir / "direct.bin", 0}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(handle(chunk(path, offset)).error, "запись отклонена: доступ закрыт пользователем");
  }
  EXPECT_TRUE(fs::is_empty(desktop));
  EXPECT_FALSE(fs::exists(dir / "direct.bin"));
}

// The agent runs the foreground watch while an operator is connected, polling on its clock,
// and stops (and joins) it when the last one leaves.
TEST(DispatchWindowWatch, RunsWhileAnOperatorIsConnected) {
  base::FakeClock clock;
  std::mutex mu;
  watch::ForegroundWindow front{10, "Google Chrome", "Google Chrome", "com.google.Chrome", "", "", true};
  std::atomic<int> polls{0};
  auto conn = std::make_shared<FakeConn>();
  std::atomic<bool> dialed{false};
  AgentOps ops;
  ops.dial = [&](const base::Ctx& ctx, const std::string&) -> base::Result<std::shared_ptr<ws::Conn>> {
    if (!dialed.exchange(true)) return std::shared_ptr<ws::Conn>(conn);
    ctx->wait();
    return base::fail("no relay");
  };
  ops.windowWatch = {[&] {
                       ++polls;
                       std::lock_guard g(mu);
                       return front;
                     },
                     [](int64_t) { return true; }, [] { return int64_t{1}; }};
  AgentTimings timings;
  timings.clock = &clock;
  auto agent = Agent::New("ws://relay.test/", nullptr, ops, timings);
  std::thread runner([&] { agent->Run(); });
  agent->OpenAccess();
  proto::Msg joined = msg("operator_joined");
  joined.peerId = "p1";
  joined.operatorName = "Иван";
  conn->send(joined);
  auto has = [&](const std::string& text) {
    return eventually([&] {
      for (const auto& e : agent->Snapshot().Feed) {
        if (e->Text == text) return true;
      }
      return false;
    });
  };
  EXPECT_TRUE(has("Открыл: Google Chrome"));
  {
    std::lock_guard g(mu);
    front = {20, "Finder", "Finder", "com.apple.finder", "", "", true};
  }
  EXPECT_TRUE(clock.awaitSleepers(1));
  clock.advance(watch::kWindowWatchEvery);
  EXPECT_TRUE(has("Открыл: Finder"));

  // The watch and the keepalive, each parked on the clock; neither leaves its wait unless the
  // clock moves or it is cancelled.
  ASSERT_TRUE(clock.awaitSleepers(2));
  const int before = polls.load();
  conn->send(msg("operator_disconnected"));  // the last operator has gone: the watch stops
  EXPECT_TRUE(eventually([&] { return agent->Snapshot().Kind == kWaiting; }));
  // The watch is stopped (and joined) before the state changes: only the keepalive waits now.
  EXPECT_EQ(clock.sleepers(), 1);
  EXPECT_EQ(polls.load(), before);
  agent->Shutdown("конец теста");
  runner.join();
}

TEST(DispatchElevate, AlwaysRefusedWithTheCodeMasked) {
  Harness h;
  auto c = h.openWithCode("123456");
  c->send(command("elevate", "p1", "p1:e"));
  auto r = c->reply("p1:e");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "повышение прав администратора (UAC) поддерживается только на Windows");
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_TRUE(h.audited("elevate: запрос UAC для кода ****56"));
  EXPECT_TRUE(
      h.audited("elevate отклонён: повышение прав администратора (UAC) поддерживается только на Windows"));
  auto f = h.feedTexts();
  auto asked = std::find(f.begin(), f.end(), "Специалист запросил права администратора (UAC)");
  ASSERT_NE(asked, f.end());
  EXPECT_NE(std::find(asked, f.end(), "Запрос прав администратора отклонён"), f.end());
  for (const auto& l : h.auditLines()) {
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    EXPECT_EQ(l.find("123456"), std::string::npos) << l;
  }

  // Before the relay's hello there is no code to come back with.
  auto fresh = Agent::New("ws://relay.test/", nullptr);
  EXPECT_EQ(fresh->Handle(command("elevate")).error, "сессия не готова для повышения прав");
}

// The values the session knows to be secret (the relay's code and reconnect secret) are masked
// wherever they are written: the feed, the audit log and an error going back to the relay. The
// command itself and its output are the operator's and stay whole.
TEST(DispatchKnownSecrets, AreMaskedInTheFeedTheLogAndErrorsToTheRelay) {
  Harness h;
  auto c = h.openWithCode("583920");
  proto::Msg e = command("exec", "p1", "p1:e");
  e.title = "code 583920";
  e.cmd = "echo s3cr3t";
  c->send(e);
  auto r = c->reply("p1:e");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdOut, "s3cr3t\n");
  EXPECT_TRUE(h.audited("ЛЕНТА: code *** | echo ***"));
  EXPECT_TRUE(h.audited("exec [] (code ***): echo ***"));
  c->send(command("frob-s3cr3t", "p1", "p1:u"));
  r = c->reply("p1:u");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "неизвестная команда \"frob-***\"");
  for (const auto& e : h.agent->Snapshot().Feed) {
    const std::string shown = e->Text + " | " + e->Detail;
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("583920"), std::string::npos) << shown;
  }
  for (const auto& l : h.auditLines()) {
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
    EXPECT_EQ(l.find("583920"), std::string::npos) << l;
  }
}

// ---- shell commands end to end through the session loop

class ExecEndToEnd : public ::testing::Test {
 protected:
  proto::Msg execMsg(const std::string& id, const std::string& cmd) {
    proto::Msg m = msg("exec", id);
    m.cmd = cmd;
    return m;
  }
  bool waitFile(const std::string& p) {
    return eventually([&] { return fs::exists(p); }, 10s);
  }

  TempDir dir;
  Harness h;
};

TEST_F(ExecEndToEnd, AnswersWithOutput) {
  auto c = h.openWithCode();
  c->send(execMsg("p1:e", "echo hi; echo err >&2"));
  auto r = c->reply("p1:e");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, "result");
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->stdOut, "hi\n");
  EXPECT_EQ(r->stdErr, "err\n");
  EXPECT_TRUE(h.audited("exec завершена: код 0 "));
}

TEST_F(ExecEndToEnd, CancelByIdAndByLock) {
  auto c = h.openWithCode();
  c->send(execMsg("p1:a", "touch " + (dir / "a") + "; sleep 30"));
  c->send(execMsg("p2:b", "touch " + (dir / "b") + "; sleep 30"));
  c->send(execMsg("p1:c", "touch " + (dir / "c") + "; sleep 30"));
  ASSERT_TRUE(waitFile(dir / "a") && waitFile(dir / "b") && waitFile(dir / "c"));

  proto::Msg cancel = msg("cancel", "k");
  cancel.targetId = "p1:a";
  c->send(cancel);
  auto a = c->reply("p1:a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->error, kCancelled);
  EXPECT_EQ(a->exitCode, -1);

  proto::Msg lock = msg("control_lock", "l");
  lock.locked = true;
  lock.epoch = 1;
  lock.allowPeers = {"p1"};
  c->send(lock);
  auto b = c->reply("p2:b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->error, kCancelled);
  EXPECT_TRUE(h.audited("control_lock: locked=true epoch=1 holder= reason= cancelledExecs=1"));

  // The holder's command runs on; a new one from the excluded operator is refused unrun.
  c->send(execMsg("p2:d", "touch " + (dir / "d")));
  auto d = c->reply("p2:d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->error, kLocked);
  EXPECT_FALSE(fs::exists(dir / "d"));
  EXPECT_FALSE(c->reply("p1:c", 100ms));
  cancel.targetId = "p1:c";
  c->send(cancel);
  EXPECT_TRUE(c->reply("p1:c"));
}

TEST_F(ExecEndToEnd, AFinishedCommandDoesNotUnregisterItsNamesake) {
  auto c = h.openWithCode();
  // The first waits until the second (same id) is registered and running, then finishes.
  c->send(execMsg(
      "p1:x", "touch " + (dir / "first") + "; while [ ! -e " + (dir / "second") + " ]; do sleep 0.01; done"));
  ASSERT_TRUE(waitFile(dir / "first"));
  c->send(execMsg("p1:x", "touch " + (dir / "second") + "; sleep 30"));
  ASSERT_TRUE(c->waitFor([](const std::vector<proto::Msg>& w) {
    return std::any_of(w.begin(), w.end(), [](const proto::Msg& m) { return m.id == "p1:x" && m.ok; });
  }));
  proto::Msg cancel = msg("cancel", "k");
  cancel.targetId = "p1:x";
  c->send(cancel);
  ASSERT_TRUE(c->waitFor([](const std::vector<proto::Msg>& w) {
    return std::any_of(w.begin(), w.end(),
                       [](const proto::Msg& m) { return m.id == "p1:x" && m.error == kCancelled; });
  }));
}

// ---- commands that wait for a thread

// The long pool's threads.
constexpr int kLongThreads = 64;

// An agent whose long threads are all taken by p1's commands that run until stopped; each
// command marks its start with a file.
struct ThreadsTaken {
  explicit ThreadsTaken(int n) : c(h.openWithCode()) {
    for (int i = 0; i < n; ++i) send("p1:" + std::to_string(i));
    EXPECT_TRUE(eventually([&] { return started() == kLongThreads; }, 10s));
  }
  void send(const std::string& id) {
    proto::Msg m = msg("exec", id);
    m.cmd = "touch " + (dir / ("started-" + id)) + "; sleep 30";
    c->send(m);
  }
  int started() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) n += e.path().filename().string().starts_with("started");
    return n;
  }
  bool startedCommand(const std::string& id) { return fs::exists(dir / ("started-" + id)); }

  TempDir dir;
  Harness h;
  std::shared_ptr<FakeConn> c;
};

TEST(QueuedCommands, NoneStartsAfterAStop) {
  struct Case {
    const char* name;
    std::function<void(ThreadsTaken&)> stop;
    const char* queuedError;  // nullptr: the connection is gone, nothing can be read
  };
  const Case cases[] = {
      {"cancel of the peer",
       [](ThreadsTaken& t) {
         proto::Msg m = msg("cancel", "k");
         m.peerId = "p1";
         t.c->send(m);
       },
       kCancelled},
      {"control lock",
       [](ThreadsTaken& t) {
         proto::Msg m = msg("control_lock", "l");
         m.locked = true;
         m.epoch = 1;
         m.allowPeers = {"p2"};
         t.c->send(m);
       },
       kLocked},
      {"operator leaves",
       [](ThreadsTaken& t) {
         proto::Msg m = msg("operator_disconnected");
         m.peerId = "p1";
         t.c->send(m);
       },
       kCancelled},
      {"relay drop", [](ThreadsTaken& t) { t.c->drop(); }, nullptr},
      {"access closed", [](ThreadsTaken& t) { t.h.agent->CloseAccess(); }, nullptr},
  };
  constexpr int kCommands = 300;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ThreadsTaken t(kCommands);
    tc.stop(t);
    // Every command has been answered or dropped with its connection: none started since.
    t.h.agent->drainTasksForTest();
    EXPECT_EQ(t.started(), kLongThreads);
    if (!tc.queuedError) continue;
    for (int i = 0; i < kCommands; ++i) {
      auto r = t.c->reply("p1:" + std::to_string(i), 0ms);
      ASSERT_TRUE(r) << i;
      // Commands of one operator start in order: the first ones ran.
      EXPECT_EQ(r->error, i < kLongThreads ? kCancelled : tc.queuedError) << i;
    }
  }
}

TEST(QueuedCommands, OperatorsDoNotStarveEachOther) {
  ThreadsTaken t(kLongThreads + 10);
  // A quick request of another operator never waits for a long thread.
  proto::Msg info = command("sysinfo", "p2", "p2:info");
  t.c->send(info);
  auto r = t.c->reply("p2:info", 3s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  // The next free long thread goes to the operator with none running, before p1's waiting ones.
  t.send("p2:e");
  proto::Msg cancel = msg("cancel", "k");
  cancel.targetId = "p1:0";
  t.c->send(cancel);
  ASSERT_TRUE(eventually([&] { return t.startedCommand("p2:e"); }, 10s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.started(), kLongThreads + 1);
  EXPECT_FALSE(t.startedCommand("p1:" + std::to_string(kLongThreads)));
}

// The line that follows an announced command tells how it ended, in the user's words.
TEST_F(DispatchTest, EveryAnnouncedCommandIsToldHowItEnded) {
  agent->OpenAccess();
  writeFile(dir / "report.pdf", std::string(3000, 'r'));
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "Desktop");
  writeFile(dir / "Desktop/Отчёт о проверке.txt", "old");
  auto exec = [](std::string cmd) {
    proto::Msg m = command("exec");
    m.title = "Проверка";
    m.cmd = std::move(cmd);
    return m;
  };
  auto file = [](std::string type, std::string path, std::string data = {}) {
    proto::Msg m = command(std::move(type));
    m.path = std::move(path);
    m.data = std::move(data);
    return m;
  };
  proto::Msg clipboardSet = command("clipboard_set");
  clipboardSet.text = "новый текст";
  struct Case {
    std::string name;
    proto::Msg m;
    std::string line;
    std::string clipboardError = {};
  } cases[] = {
      {"exec done", exec("true"), "Команда выполнена: Проверка"},
      {"exec exit code", exec("exit 3"), "Команда не выполнена: Проверка — код завершения 3"},
      {"exec refused before it runs", exec(std::string("echo a\0b", 8)),
       "Команда не выполнена: Проверка — команда содержит нулевой байт"},
      {"upload under a free name", file("upload", "@desktop/Отчёт о проверке.txt", "new"),
       "Файл сохранён на Рабочий стол: Отчёт о проверке (1).txt"},
      {"upload with a bad name", file("upload", "@desktop/..", "x"),
       "Файл не сохранён на Рабочий стол: .. — некорректное имя файла для Рабочего стола"},
      {"upload under a file", file("upload", dir / "report.pdf/x.bin", "x"),
       "Файл не получен: x.bin — в пути к файлу есть файл вместо папки"},
      {"download done with its size", file("download", dir / "report.pdf"),
       "Файл передан специалисту: report.pdf (2,9 КБ)"},
      {"download of a missing file", file("download", dir / "nothing.txt"),
       "Файл не передан специалисту: nothing.txt — файл не найден"},
      {"download of a folder", file("download", dir / "folder"),
       "Файл не передан специалисту: folder — это папка, а не файл"},
      {"clipboard read", command("clipboard_get"), "Текст из буфера обмена передан специалисту"},
      {"clipboard written", clipboardSet, "Специалист записал текст в буфер обмена"},
      {"clipboard not written", clipboardSet, "Текст в буфер обмена не записан — системная ошибка",
       "xclip: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mu_);
      clipboardSetError = c.clipboardError;
    }
    handle(c.m);
    ASSERT_FALSE(feed().empty());
    EXPECT_EQ(feed().back().first, c.line);
    EXPECT_TRUE(audited(feed().back().second.empty() || feed().back().second == c.line
                            ? "ЛЕНТА: " + c.line
                            : "ЛЕНТА: " + c.line + " | " + feed().back().second));
  }
  EXPECT_EQ(fs::file_size(dir / "Desktop/Отчёт о проверке (1).txt"), 3u);
  // The technical text stays for the detailed feed.
  EXPECT_EQ(feed().back().second, "xclip: exit status 1");
}

// Stopped while it runs: by the operator's cancel, by a lock for another operator, by the
// user's switch, by closing access.
TEST_F(DispatchTest, AStoppedCommandIsToldWhatStoppedIt) {
  struct Case {
    std::string name;
    std::function<void(Agent&)> stop;
    std::string line;
  } cases[] = {
      {"cancel",
       [](Agent& a) {
         proto::Msg c = msg("cancel");
         c.targetId = "p1:c";
         a.handleCancel(c);
       },
       "Команда остановлена: Проверка"},
      {"lock",
       [](Agent& a) {
         proto::Msg l = msg("control_lock");
         l.locked = true;
         l.epoch = 1;
         l.allowPeers = {"p2"};
         a.handleControlLock(l);
       },
       "Команда отклонена: Проверка — управление у другого специалиста"},
      {"switch", [](Agent& a) { a.SetPermission(Permission::kExec, false); },
       "Команда отклонена: Проверка — пользователь запретил выполнение команд"},
      {"access closed", [](Agent& a) { a.CloseAccess(); }, "Команда остановлена: Проверка — доступ закрыт пользователем"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->resetControlLock();
    agent->SetPermission(Permission::kExec, true);
    agent->OpenAccess();
    proto::Msg m = command("exec");
    m.title = "Проверка";
    m.cmd = "sleep 30";
    std::thread run([&] { handle(m); });
    ASSERT_TRUE(eventually([&] { return audited("exec [] (Проверка): sleep 30"); }));
    const bool told = eventually([&] {
      c.stop(*agent);
      auto f = feed();
      return std::any_of(f.begin(), f.end(), [&](const Line& l) { return l.first == c.line; });
    });
    run.join();
    EXPECT_TRUE(told);
    agent->CloseAccess();
    std::lock_guard g(audit_->mu);
    audit_->lines.clear();
  }
}

TEST(Outcome, PlainReasonsAndSizes) {
  struct Reason {
    std::string error, plain;
  } reasons[] = {
      {std::string("open /a/b: ") + std::strerror(ENOENT), "файл не найден"},
      {std::string("open /a/b: ") + std::strerror(EACCES), "нет прав доступа"},
      {std::string("write: ") + std::strerror(ENOSPC), "недостаточно места на диске"},
      {std::string("open /a: ") + std::strerror(EISDIR), "это папка, а не файл"},
      {"превышено время выполнения (120 с)", "превышено время выполнения (120 с)"},
      {"xdg-open: unexpected failure", "системная ошибка"},
      {"", "системная ошибка"},
  };
  for (const auto& r : reasons) EXPECT_EQ(plainReason(r.error), r.plain) << r.error;
  const std::pair<int64_t, std::string> sizes[] = {
      {0, "0 байт"}, {1023, "1023 байт"}, {1024, "1,0 КБ"}, {1258291, "1,2 МБ"}, {int64_t{3} << 30, "3,0 ГБ"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(sizeText(bytes), text) << bytes;
}

}  // namespace
}  // namespace agent::testing
