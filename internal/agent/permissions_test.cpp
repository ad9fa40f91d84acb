// The user's permission switches through the session loop: what each one refuses and with which
// words, the work it stops when switched off during it, what the feed and the relay are told.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/harness.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Harness;
using testing::inputMsg;
using testing::msg;

proto::Msg cmd(std::string type, std::string id) {
  proto::Msg m = msg(std::move(type), std::move(id));
  m.peerId = "p1";
  return m;
}

bool hasFeed(Harness& h, const std::string& text) {
  return testing::eventually([&] {
    auto f = h.feedTexts();
    return std::find(f.begin(), f.end(), text) != f.end();
  });
}

// The "permissions" messages written so far, as their info objects.
std::vector<boost::json::object> permissionMessages(testing::FakeConn& c) {
  std::vector<boost::json::object> out;
  for (const auto& m : c.written()) {
    if (m.type == "permissions") out.push_back(m.info);
  }
  return out;
}

boost::json::object allOnBut(std::string_view off) {
  boost::json::object o{
      {"screen", true}, {"control", true}, {"files", true}, {"exec", true}, {"clipboard", true}};
  if (!off.empty()) o[off] = false;
  return o;
}

TEST(Permissions, EachSwitchRefusesItsRequestsAndNothingElse) {
  const std::string file = (fs::temp_directory_path() / "permissions-test-download").string();
  std::ofstream(file) << "data";
  auto withPath = [&](proto::Msg m) {
    m.path = file;
    return m;
  };
  auto streamOn = [] {
    proto::Msg m = cmd("stream_ctrl", "p1:s");
    m.streamActive = true;
    return m;
  };
  auto paste = [] {
    proto::Msg m = inputMsg("paste", "p1:v", "p1");
    m.text = "x";
    return m;
  };
  struct Case {
    Permission off;
    const char* feed;
    const char* refusal;
    std::vector<proto::Msg> refused;
    proto::Msg stillAllowed;  // of another kind: unaffected
  } cases[] = {
      {Permission::kScreen,
       "Пользователь запретил просмотр экрана",
       "пользователь запретил просмотр экрана",
       {cmd("screenshot", "p1:a"), streamOn(), cmd("webrtc_offer", "p1:w")},
       inputMsg("click", "p1:ok", "p1")},
      {Permission::kControl,
       "Пользователь запретил управление мышью и клавиатурой",
       "пользователь запретил управление",
       {inputMsg("click", "p1:a", "p1"), inputMsg("type", "p1:t", "p1")},
       cmd("sysinfo", "p1:ok")},
      {Permission::kFiles,
       "Пользователь запретил передачу файлов",
       "пользователь запретил передачу файлов",
       {withPath(cmd("download", "p1:a")), withPath(cmd("upload", "p1:u")), cmd("large_upload", "p1:l")},
       cmd("sysinfo", "p1:ok")},
      {Permission::kExec,
       "Пользователь запретил выполнение команд",
       "пользователь запретил выполнение команд",
       {cmd("exec", "p1:a")},
       inputMsg("click", "p1:ok", "p1")},
      {Permission::kClipboard,
       "Пользователь запретил доступ к буферу обмена",
       "пользователь запретил доступ к буферу обмена",
       {cmd("clipboard_get", "p1:a"), cmd("clipboard_set", "p1:b"), paste()},
       inputMsg("click", "p1:ok", "p1")},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.feed);
    Harness h;
    auto c = h.openWithCode();
    h.agent->SetPermission(tc.off, false);
    EXPECT_TRUE(hasFeed(h, tc.feed));
    EXPECT_TRUE(h.audited(std::string("ЛЕНТА: ") + tc.feed +
                          " | permissions: " + std::string(permissionKey(tc.off)) + "=false"));
    const size_t feedBefore = h.feedTexts().size();
    for (const auto& m : tc.refused) {
      SCOPED_TRACE(m.type + " " + m.action);
      c->send(m);
      auto r = c->reply(m.id);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->error, tc.refusal);
      EXPECT_EQ(r->exitCode, 0);
      EXPECT_FALSE(r->ok);
    }
    EXPECT_EQ(h.feedTexts().size(), feedBefore);  // refused unannounced
    EXPECT_TRUE(h.injected().empty());
    c->send(tc.stillAllowed);
    auto ok = c->reply(tc.stillAllowed.id);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->ok) << ok->error;
  }
  fs::remove(file);
}

TEST(Permissions, SwitchingCommandsOffKillsTheRunningOne) {
  const fs::path dir = fs::temp_directory_path() / ("permissions-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Harness h;
  auto c = h.openWithCode();
  proto::Msg run = cmd("exec", "p1:long");
  run.cmd = "touch " + (dir / "started").string() + "; sleep 30; touch " + (dir / "finished").string();
  c->send(run);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "started"); }, 10s));

  h.agent->SetPermission(Permission::kExec, false);
  auto r = c->reply("p1:long", 10s);  // long before the 30 seconds
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "пользователь запретил выполнение команд");
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_FALSE(r->ok);
  EXPECT_TRUE(
      h.audited("ЛЕНТА: Пользователь запретил выполнение команд | permissions: exec=false, остановлено: 1"));

  // Allowed again, commands run again; the killed group never reached its last step.
  h.agent->SetPermission(Permission::kExec, true);
  EXPECT_TRUE(hasFeed(h, "Пользователь разрешил выполнение команд"));
  proto::Msg echo = cmd("exec", "p1:echo");
  echo.cmd = "echo hi";
  c->send(echo);
  auto e = c->reply("p1:echo");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->ok);
  EXPECT_EQ(e->stdOut, "hi\n");
  EXPECT_FALSE(fs::exists(dir / "finished"));
  fs::remove_all(dir);
}

TEST(Permissions, TheRelayIsToldAfterHelloAndOnEveryChange) {
  Harness h;
  h.agent->SetPermission(Permission::kClipboard, false);  // before access: kept for it
  auto c = h.openWithCode();
  ASSERT_TRUE(c->waitFor([](const std::vector<proto::Msg>& w) {
    return std::any_of(w.begin(), w.end(), [](const proto::Msg& m) { return m.type == "permissions"; });
  }));
  EXPECT_EQ(permissionMessages(*c), std::vector{allOnBut("clipboard")});

  h.agent->SetPermission(Permission::kClipboard, true);
  h.agent->SetPermission(Permission::kScreen, false);
  h.agent->SetPermission(Permission::kScreen, false);  // unchanged: nothing sent, nothing told
  ASSERT_TRUE(c->waitFor([](const std::vector<proto::Msg>& w) {
    return std::count_if(w.begin(), w.end(), [](const proto::Msg& m) { return m.type == "permissions"; }) >=
           3;
  }));
  EXPECT_EQ(permissionMessages(*c), (std::vector{allOnBut("clipboard"), allOnBut(""), allOnBut("screen")}));
  auto f = h.feedTexts();
  EXPECT_EQ(std::count(f.begin(), f.end(), "Пользователь запретил просмотр экрана"), 1);

  c->send(cmd("sysinfo", "p1:i"));
  auto info = c->reply("p1:i");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->info.at("permissions").as_object(), allOnBut("screen"));
  EXPECT_EQ(info->info.at("screenEnabled"), false);  // access open, but the switch is off
  EXPECT_EQ(info->info.at("inputEnabled"), true);
  EXPECT_FALSE(h.agent->Snapshot().ScreenEnabled);
  EXPECT_FALSE(h.agent->Snapshot().UserPermissions.screen);

  // A new access period: told again after its hello, with the choice kept.
  h.agent->CloseAccess();
  auto next = h.openWithCode("654321");
  ASSERT_TRUE(next->waitFor([](const std::vector<proto::Msg>& w) {
    return std::any_of(w.begin(), w.end(), [](const proto::Msg& m) { return m.type == "permissions"; });
  }));
  EXPECT_EQ(permissionMessages(*next), std::vector{allOnBut("screen")});
}

}  // namespace
}  // namespace agent
