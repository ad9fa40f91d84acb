// The real Qt window on a real (virtual) X display. Skipped when there is no display.
#include "internal/platform/linux/window.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QTest>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/platform/api/window.h"
#include "agent-win/ui_bridge.h"
#include "internal/agent/agent.h"

extern char** environ;

namespace agentwin::qtui {
namespace {

using namespace std::chrono_literals;

bool haveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

class Display : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!haveDisplay()) return;
    char err[256];
    ASSERT_EQ(mm_ui_init(&agentwin::windowCallbacks(), err, sizeof err), 1) << err;
  }
  void TearDown() override {
    if (haveDisplay()) mm_ui_shutdown();
  }
};
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);

QColor rgb(ui::Rgb c) { return QColor(c.r, c.g, c.b); }

QByteArray jpeg(QColor fill) {
  QImage img(64, 64, QImage::Format_RGB32);
  img.fill(fill);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "JPG");
  return bytes;
}

QRect frame(const ui::Rect& r) { return QRect(int(r.x), int(r.y), int(r.w), int(r.h)); }

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no DISPLAY";
    resetController();
  }
  void TearDown() override {
    if (!haveDisplay()) return;
    pump();  // nothing queued by this test may reach the next one's window
    resetController();
  }

  // Builds and shows the window without running the loop.
  Controller& open() {
    Controller& c = controller();
    c.buildUI();
    c.window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(c.window));
    pump();
    return c;
  }
  // Runs what the entry points queued.
  static void pump() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }
  // Runs the loop as mm_ui_run does, with a limit; false when it had to be cut short.
  static bool runLoop(std::chrono::milliseconds limit = 10s) {
    bool cut = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
      cut = true;
      QCoreApplication::exit(1);
    });
    watchdog.start(int(limit.count()));
    mm_ui_run();
    return !cut;
  }
  static QColor pixel(Controller& c, int x, int y) { return c.rootView->grab().toImage().pixelColor(x, y); }
};

TEST_F(Window, SizesAndFramesPerKind) {
  Controller& c = open();
  EXPECT_EQ(c.rootView->size(), QSize(ui::kContentWidth, ui::kContentHeight));
  // The least height keeps the whole consent, as this font wraps it at the least width.
  const int minH = int(std::ceil(ui::minimumContentHeight(c.consentHeight(ui::kMinWidth - 40))));
  EXPECT_EQ(c.rootView->minimumSize(), QSize(ui::kMinWidth, minH));
  EXPECT_GE(minH, ui::kMinHeight);
  EXPECT_EQ(c.window->windowTitle(), QString::fromUtf8("Вельмар — Поддержка"));
  c.now = [] { return int64_t{1'000'000}; };

  struct Case {
    const char* name;
    int kind;
    bool avatar;
    int64_t connectedAt;
    QSize size;
    const char* timer;
  } cases[] = {
      {"closed", 3, false, 0, {500, 800}, nullptr},
      {"waiting", 1, false, 0, {500, 800}, nullptr},
      {"operator with avatar and timer", 2, true, 1'000'000 - 3661, {500, 800}, "01:01:01"},
      {"operator, no avatar, no time", 2, false, 0, {500, 800}, nullptr},
      {"operator at minimum size", 2, true, 1'000'000 - 5, {ui::kMinWidth, minH}, "00:00:05"},
  };
  const QByteArray avatar = jpeg(Qt::blue);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.window->resize(k.size.width(), k.size.height() + c.window->menuBar()->height());
    const QByteArray a = k.avatar ? avatar : QByteArray();
    mm_ui_set_avatar(a.isEmpty() ? nullptr : a.data(), int32_t(a.size()));
    mm_ui_set_connected_at(k.connectedAt);
    mm_ui_update("123456", k.kind, "Статус", "", "");
    pump();
    ASSERT_EQ(c.rootView->size(), k.size);
    const double consent = c.consentHeight(k.size.width() - 40);
    const ui::Frames f = ui::layoutUI(k.size.width(), k.size.height(), k.kind, k.avatar, k.connectedAt, consent);
    EXPECT_EQ(c.headerView->geometry(), frame(f.header));
    EXPECT_EQ(c.codeCard->geometry(), frame(f.codeCard));
    EXPECT_EQ(c.btnCopy->geometry(), frame(f.copyButton));
    EXPECT_EQ(c.feedTextView->geometry(), frame(f.feedScroll));
    EXPECT_EQ(c.chatView->geometry(), frame(f.chatList));
    EXPECT_EQ(c.chatInput->geometry(), frame(f.chatInput));
    EXPECT_EQ(c.chatSendButton->geometry(), frame(f.chatSend));
    // The answer can be written only while an operator is connected.
    EXPECT_EQ(c.chatInput->isEnabled(), k.kind == 2);
    EXPECT_EQ(c.chatSendButton->isEnabled(), k.kind == 2);
    EXPECT_EQ(c.statusLabel->geometry(), frame(f.status));
    EXPECT_EQ(c.closeButton->geometry(), frame(f.accessButton));
    EXPECT_EQ(c.footerLabel->geometry(), frame(f.footer));
    // The consent's every line shows: its frame holds the wrapped text, above the access button.
    EXPECT_EQ(c.consentLabel->geometry(), frame(f.consent));
    EXPECT_GE(c.consentLabel->height(), c.consentLabel->heightForWidth(c.consentLabel->width()));
    EXPECT_LE(c.consentLabel->geometry().bottom(), c.closeButton->geometry().top());
    for (int i = 0; i < ui::kPermissionCount; ++i) {
      EXPECT_EQ(c.permissionSwitches[i]->geometry(), frame(f.permissionSwitches[i]));
    }
    EXPECT_EQ(c.avatarImageView->isVisible(), k.kind == 2 && k.avatar);
    EXPECT_EQ(c.statusSubLabel->isVisible(), k.kind == 2);
    EXPECT_EQ(c.timerLabel->isVisible(), k.timer != nullptr);
    EXPECT_EQ(c.timerSubLabel->isVisible(), k.timer != nullptr);
    if (k.timer) {
      EXPECT_EQ(c.timerLabel->fullText(), QString(k.timer));
    }
    EXPECT_EQ(c.statusLabel->fullText(), QString::fromUtf8(k.kind == 2 && k.avatar ? "Статус" : "● Статус"));
    EXPECT_EQ(c.codeLabel->fullText(), QString::fromUtf8(k.kind == 3 ? "— — —" : "123 456"));
  }
  // The feed keeps its 80 points at the minimum size.
  EXPECT_EQ(c.feedTextView->height(), 80);
}

// The conversation shows who said what and when, apart from the feed; markup in a message is
// shown as the text it is.
TEST_F(Window, TheConversationShowsWhoSaidWhat) {
  Controller& c = open();
  EXPECT_EQ(c.chatView->toPlainText(), QString::fromUtf8(ui::kChatEmpty));
  const std::vector<ui::ChatEntry> chat = {{1700000000, false, "Иван", "Закройте <b>все</b> окна"},
                                           {1700000060, true, "", "Готово"}};
  mm_ui_set_chat(ui::encodeChat(chat).c_str());
  mm_ui_update("123456", 2, "Подключён: Иван", "[10:00:00] лента", "");
  pump();
  EXPECT_EQ(c.chatView->toPlainText(),
            QString::fromUtf8((ui::chatLine(chat[0]) + "\n" + ui::chatLine(chat[1])).c_str()));
  EXPECT_FALSE(c.feedTextView->toPlainText().contains(QString::fromUtf8("Готово")));
  EXPECT_EQ(c.chatInput->maxLength(), 2000);
  EXPECT_TRUE(c.chatInput->isEnabled());
}

TEST_F(Window, ImagesThatDoNotDecodeLeaveTheViewsEmpty) {
  Controller& c = open();
  const QByteArray good = jpeg(Qt::red), garbage("\xFF\xD8\xFF\xE0 not a picture");
  const QByteArray truncated = good.left(20);
  mm_ui_set_logo(garbage.data(), int32_t(garbage.size()));
  mm_ui_set_avatar(good.data(), int32_t(good.size()));
  mm_ui_update("123456", 2, "Анна", "", "");
  pump();
  EXPECT_TRUE(c.logoImageView->image().isNull());
  EXPECT_TRUE(c.avatarImageView->isVisible());
  EXPECT_EQ(c.statusLabel->fullText(), QString::fromUtf8("Анна"));
  for (const QByteArray& bad : {garbage, truncated}) {
    mm_ui_set_avatar(bad.data(), int32_t(bad.size()));
    mm_ui_update("123456", 2, "Анна", "", "");
    pump();
    EXPECT_FALSE(c.avatarImageView->isVisible());
    EXPECT_EQ(c.statusLabel->fullText(), QString::fromUtf8("● Анна"));
  }
  // The logo arrives as a large PNG and is kept small.
  mm_ui_set_logo(logoPng().data(), int32_t(logoPng().size()));
  pump();
  EXPECT_EQ(c.logoImageView->image().width(), 176);
}

TEST_F(Window, ColoursOfTheGrabbedWindow) {
  Controller& c = open();
  mm_ui_update("", 3, "Доступ закрыт", "", "");
  pump();
  EXPECT_EQ(pixel(c, 5, 5), rgb(ui::color::kGreen));              // header
  EXPECT_EQ(pixel(c, 5, 100), rgb(ui::color::kBackground));       // below a 76-point header
  const int H = ui::kContentHeight;
  EXPECT_EQ(pixel(c, 30, H - 78 + 8), rgb(ui::color::kGreen));  // "Предоставить доступ"
  EXPECT_EQ(pixel(c, 30, 76 + 12 + 92), rgb(ui::color::kWhite));  // code card
  EXPECT_EQ(pixel(c, 30, H - 170 + 6), rgb(ui::color::kUpdateBusyBg));

  mm_ui_update("123456", 2, "Подключён специалист", "", "");
  mm_ui_set_update_btn("Обновить до 2.0", 1, 1);
  pump();
  EXPECT_EQ(pixel(c, 5, 100), rgb(ui::color::kGreen));  // the header grew to 124
  EXPECT_EQ(pixel(c, 30, H - 78 + 8), rgb(ui::color::kRed));
  EXPECT_EQ(pixel(c, 30, H - 170 + 6), rgb(ui::color::kPaleGreen));
  EXPECT_EQ(c.closeButton->text(), QString::fromUtf8("Остановить доступ"));
}

TEST_F(Window, CopyButtonConfirmsForItsOwnTimeOnly) {
  Controller& c = open();
  std::vector<std::function<void()>> resets;
  c.schedule = [&](int ms, std::function<void()> fn) {
    EXPECT_EQ(ms, 1500);
    resets.push_back(std::move(fn));
  };
  const QString normal = QString::fromUtf8("Скопировать код"), copied = QString::fromUtf8("Скопировано ✓");

  mm_ui_update("123456", 1, "Ожидание", "", "");
  pump();
  QGuiApplication::clipboard()->setText("old");
  QTest::mouseClick(c.btnCopy, Qt::LeftButton);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "123456");  // without the space
  EXPECT_EQ(c.btnCopy->text(), copied);
  mm_ui_update("123456", 1, "Ожидание", "x", "x");  // a push keeps the confirmation
  pump();
  EXPECT_EQ(c.btnCopy->text(), copied);
  QTest::mouseClick(c.btnCopy, Qt::LeftButton);
  ASSERT_EQ(resets.size(), 2u);
  resets[0]();  // the first press's reset ends the look: the second press did not extend it
  EXPECT_EQ(c.btnCopy->text(), normal);
  resets[1]();
  EXPECT_EQ(c.btnCopy->text(), normal);

  // Access closed: the placeholder, a disabled button, and pressing copies nothing.
  mm_ui_update("123456", 3, "Доступ закрыт", "", "");
  pump();
  EXPECT_EQ(c.codeLabel->fullText(), QString::fromUtf8("— — —"));
  EXPECT_FALSE(c.btnCopy->isEnabled());
  QGuiApplication::clipboard()->setText("old");
  c.onCopyCode();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "old");
  EXPECT_EQ(resets.size(), 2u);
}

TEST_F(Window, FeedModesAndPlainText) {
  Controller& c = open();
  std::string normal, detailed;
  for (int i = 0; i < 60; ++i) {
    normal += (i ? "\n" : "") + std::string("[10:00:00] строка ") + std::to_string(i);
    detailed += (i ? "\n" : "") + std::string("[10:00:00] подробно ") + std::to_string(i);
  }
  normal += "\n<b>не жирный</b> &amp;";
  mm_ui_update("1", 1, "<i>статус</i>", normal.c_str(), detailed.c_str());
  pump();
  QScrollBar* bar = c.feedTextView->verticalScrollBar();
  EXPECT_EQ(c.feedTextView->toPlainText().toStdString(), normal);
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());  // scrolled to the end

  // An unchanged push leaves the view alone: the user's scroll position stays.
  bar->setValue(0);
  mm_ui_update("1", 1, "<i>статус</i>", normal.c_str(), detailed.c_str());
  pump();
  EXPECT_EQ(bar->value(), 0);

  QTest::mouseClick(c.feedModeButtons[1], Qt::LeftButton);
  EXPECT_EQ(c.feedTextView->toPlainText().toStdString(), detailed);
  EXPECT_EQ(bar->value(), bar->maximum());
  QTest::mouseClick(c.feedModeButtons[0], Qt::LeftButton);
  EXPECT_EQ(c.feedTextView->toPlainText().toStdString(), normal);

  // Outside text is never rich text, and no label is ever read as markup.
  EXPECT_EQ(c.statusLabel->text(), QString::fromUtf8("● <i>статус</i>"));
  for (QLabel* label : c.window->findChildren<QLabel*>()) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  // An '&' in a button title stays an '&'.
  mm_ui_set_update_btn("Обновить до 2&1", 2, 0);
  pump();
  EXPECT_EQ(c.updateButton->text(), QString::fromUtf8("Обновить до 2&&1"));
  EXPECT_FALSE(c.updateButton->isEnabled());
  mm_ui_set_update_btn(nullptr, 0, 1);
  pump();
  EXPECT_EQ(c.updateButton->text(), QString::fromUtf8("Проверить обновления"));
  EXPECT_TRUE(c.updateButton->isEnabled());
}

TEST_F(Window, EveryWayOutEndsTheLoop) {
  struct Case {
    const char* name;
    std::function<void(Controller&)> act;
  } cases[] = {
      {"Ctrl-Q", [](Controller& c) { QTest::keyClick(c.window, Qt::Key_Q, Qt::ControlModifier); }},
      {"the window's close button", [](Controller& c) { c.window->close(); }},
      {"the menu item",
       [](Controller& c) { c.window->menuBar()->actions().at(0)->menu()->actions().at(0)->trigger(); }},
      {"a quit request", [](Controller&) { QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit)); }},
      {"mm_ui_stop from another thread", [](Controller&) { std::thread([] { mm_ui_stop(); }).join(); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    resetController();
    QTimer::singleShot(100, [&] { k.act(controller()); });
    EXPECT_TRUE(runLoop());
    EXPECT_FALSE(controller().window->isVisible());
  }
  // A stop that arrives before the loop starts still ends it.
  resetController();
  mm_ui_stop();
  pump();
  EXPECT_TRUE(runLoop(2s));
}

// The user clicks "Предоставить доступ" with a real pointer: the agent opens access and the
// window follows it; the permission step runs and opens nothing.
TEST_F(Window, RealClickOpensAccessOnARealAgent) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  agent::AgentOps ops;
  ops.dial = [](const base::Ctx&, const std::string&) -> base::Result<std::shared_ptr<ws::Conn>> {
    return base::fail("нет сети в тесте");
  };
  auto a = agent::Agent::New("ws://127.0.0.1:1/none", nullptr, ops);
  std::thread run([&] { a->Run(); });
  UpdateOps updates;
  updates.check = [](const base::Ctx&) -> base::Result<updater::CheckResult> { return base::fail("нет"); };
  updates.apply = [](const base::Ctx&, const updater::Manifest&) -> base::Status {
    return base::fail("нет");
  };
  BridgeConfig config;
  config.version = "v1.0.0";
  config.logo = logoPng();
  auto bridge = std::make_unique<Bridge>(*a, nativeUIOps(), updates, config);
  bridge->start();

  std::atomic<int> preflights{0}, opened{0};
  Controller& c = controller();
  c.permissions.screenCaptureGranted = [&] { return ++preflights, true; };
  c.permissions.openSettings = [&](const std::string&) { ++opened; };
  std::thread clicker;
  QTimer::singleShot(200, [&] {
    EXPECT_EQ(c.closeButton->text(), QString::fromUtf8("Предоставить доступ"));
    EXPECT_FALSE(c.logoImageView->image().isNull());
    EXPECT_EQ(c.versionLabel->fullText(), "v1.0.0");
    const QPoint p = c.closeButton->mapToGlobal(c.closeButton->rect().center());
    const std::string cmd =
        "xdotool mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 1";
    clicker = std::thread([cmd] { EXPECT_EQ(std::system(cmd.c_str()), 0); });
  });
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!a->isPaused() && c.closeButton->text() == QString::fromUtf8("Остановить доступ")) mm_ui_stop();
  });
  poll.start(20);
  EXPECT_TRUE(runLoop());
  poll.stop();
  if (clicker.joinable()) clicker.join();

  EXPECT_FALSE(a->isPaused());
  EXPECT_EQ(preflights.load(), 1);
  EXPECT_EQ(opened.load(), 0);
  bridge.reset();
  a->Shutdown("конец теста");
  run.join();
}

// The user switches commands off with a real click: the agent refuses them from then on, the
// feed says so, and the agent's push keeps the switch off.
TEST_F(Window, RealClickOnASwitchReachesTheAgent) {
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  agent::AgentOps ops;
  ops.dial = [](const base::Ctx&, const std::string&) -> base::Result<std::shared_ptr<ws::Conn>> {
    return base::fail("нет сети в тесте");
  };
  auto a = agent::Agent::New("ws://127.0.0.1:1/none", nullptr, ops);
  UpdateOps updates;
  updates.check = [](const base::Ctx&) -> base::Result<updater::CheckResult> { return base::fail("нет"); };
  auto bridge = std::make_unique<Bridge>(*a, nativeUIOps(), updates, BridgeConfig{});
  bridge->start();

  Controller& c = controller();
  std::thread clicker;
  QCheckBox* exec = nullptr;
  QTimer::singleShot(200, [&] {
    exec = c.permissionSwitches[MM_UI_PERM_EXEC];
    EXPECT_TRUE(exec->isChecked());
    EXPECT_EQ(exec->text(), QString::fromUtf8("Выполнение команд"));
    const QPoint p = exec->mapToGlobal(QPoint(8, exec->height() / 2));  // the box itself
    const std::string cmd =
        "xdotool mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 1";
    clicker = std::thread([cmd] { EXPECT_EQ(std::system(cmd.c_str()), 0); });
  });
  auto feedSays = [&] {
    for (const auto& e : a->Snapshot().Feed) {
      if (e->Text == "Пользователь запретил выполнение команд") return true;
    }
    return false;
  };
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (!a->permissions().exec && feedSays() && exec && !exec->isChecked()) mm_ui_stop();
  });
  poll.start(20);
  EXPECT_TRUE(runLoop());
  poll.stop();
  if (clicker.joinable()) clicker.join();
  EXPECT_FALSE(a->permissions().exec);
  EXPECT_TRUE(a->permissions().screen);
  proto::Msg run;
  run.type = "exec";
  run.cmd = "true";
  EXPECT_EQ(a->Handle(run).error, "пользователь запретил выполнение команд");
  bridge.reset();
  a->Shutdown("конец теста");
}

// Everyone connected and the control holder read in the header.
TEST_F(Window, OperatorsAndControlHolderInTheHeader) {
  Controller& c = open();
  mm_ui_update("123456", 2, "Подключён: Иван", "", "");
  mm_ui_set_operators("Анна\nИван", "Анна");
  pump();
  EXPECT_TRUE(c.statusSubLabel->isVisible());
  EXPECT_EQ(c.statusSubLabel->fullText(), QString::fromUtf8("Специалисты: Анна, Иван · управление: Анна"));
  mm_ui_set_operators("Иван", "");
  pump();
  EXPECT_EQ(c.statusSubLabel->fullText(), QString::fromUtf8("Активная сессия специалиста"));
  // The switches follow the agent's pushes.
  mm_ui_set_permissions(ui::kAllPermissions & ~(1u << MM_UI_PERM_FILES));
  pump();
  EXPECT_FALSE(c.permissionSwitches[MM_UI_PERM_FILES]->isChecked());
  EXPECT_TRUE(c.permissionSwitches[MM_UI_PERM_SCREEN]->isChecked());
}

// Pushes from many threads through the real entry points: the window ends on the latest feed.
TEST_F(Window, ConcurrentPushesEndOnTheLatestState) {
  auto a = agent::Agent::New("ws://127.0.0.1:1/none", nullptr);
  UpdateOps updates;
  updates.check = [](const base::Ctx&) -> base::Result<updater::CheckResult> { return base::fail("нет"); };
  auto bridge = std::make_unique<Bridge>(*a, nativeUIOps(), updates, BridgeConfig{});
  bridge->start();
  Controller& c = open();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) a->AddFeed("поток " + std::to_string(t) + " запись " + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  const std::string want = feedTexts(a->Snapshot().Feed).first;
  for (int i = 0; i < 200 && c.feedTextView->toPlainText().toStdString() != want; ++i) QTest::qWait(10);
  EXPECT_EQ(c.feedTextView->toPlainText().toStdString(), want);
  bridge.reset();
}

// The real program under the same display: its window appears, and SIGTERM or a real Ctrl-Q
// end it in order with status 0.
TEST(Program, StopsInOrderOnSignalsAndCtrlQ) {
  const char* bin = std::getenv("SUPPORT_AGENT");
  if (!haveDisplay() || !bin) GTEST_SKIP() << "needs DISPLAY and SUPPORT_AGENT";
  if (std::system("command -v xdotool >/dev/null") != 0) GTEST_SKIP() << "no xdotool";
  const auto home = std::filesystem::temp_directory_path() / ("window-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);

  struct Case {
    const char* name;
    std::function<void(pid_t)> stop;
  } cases[] = {
      {"SIGTERM", [](pid_t p) { kill(p, SIGTERM); }},
      {"SIGINT", [](pid_t p) { kill(p, SIGINT); }},
      {"Ctrl-Q",
       [](pid_t p) {
         // (xdotool's own status is not telling here: it may fail once the window has gone.)
         const std::string cmd = "timeout 20 xdotool search --sync --onlyvisible --pid " + std::to_string(p) +
                                 " windowfocus sleep 0.3 key ctrl+q >/dev/null 2>&1";
         [[maybe_unused]] int rc = std::system(cmd.c_str());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Our environment (display, its authority) with a home of its own for the audit log.
    const std::string homeVar = "HOME=" + home.string();
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "HOME=", 5) != 0) envp.push_back(*e);
    }
    envp.push_back(const_cast<char*>(homeVar.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(bin), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, bin, nullptr, nullptr, argv, envp.data()), 0);
    const std::string wait =
        "timeout 20 xdotool search --sync --onlyvisible --pid " + std::to_string(pid) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(wait.c_str()), 0) << "the window did not appear";
    c.stop(pid);
    int status = -1;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (!WIFEXITED(status)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program did not end";
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace agentwin::qtui
