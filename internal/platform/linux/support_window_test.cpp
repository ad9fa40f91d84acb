// The real support window under a virtual display, with a window manager when one is
// installed (it frames the window and moves the focus as on a desktop): remote input aimed at
// the window is refused through the platform's own questions, and never reaches it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent-win/ui_bridge.h"
#include "internal/input/input.h"
#include "internal/input/local_input.h"
#include "internal/platform/api/window.h"
#include "internal/platform/linux/window.h"

extern char** environ;

namespace agentwin::qtui {
namespace {

using namespace std::chrono_literals;

bool haveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

void pump() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// Pumps the window's events until cond holds (10 s at the most).
bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; !cond();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    pump();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// openbox on the test's display, when installed; stopped with the test.
class WindowManager {
 public:
  WindowManager() {
    if (std::system("command -v openbox >/dev/null") != 0) return;
    char arg0[] = "openbox", arg1[] = "--sm-disable";
    char* argv[] = {arg0, arg1, nullptr};
    if (posix_spawnp(&pid_, "openbox", nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    // It has taken over once it has announced itself on the root window.
    if (pid_) running_ = std::system("timeout 10 sh -c 'until xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window; do sleep 0.05; done'") == 0;
  }
  ~WindowManager() {
    if (!pid_) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool running() const { return running_; }

 private:
  pid_t pid_ = 0;
  bool running_ = false;
};

proto::Msg input(std::string action, double x, double y) {
  proto::Msg m;
  m.type = "input";
  m.action = std::move(action);
  m.x = x;
  m.y = y;
  return m;
}

TEST(SupportWindow, RemoteClicksAndKeysNeverReachIt) {
  if (!haveDisplay()) GTEST_SKIP() << "no DISPLAY";
  if (!mm_ax_is_trusted()) GTEST_SKIP() << "no XTest";
  char err[256];
  ASSERT_EQ(mm_ui_init(&agentwin::windowCallbacks(), err, sizeof err), 1) << err;
  resetController();
  {
    Controller& c = controller();
    c.buildUI();
    c.window->move(100, 100);
    c.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.window));
    // The window manager comes second and takes the window over (a window mapped while it
    // starts may be left unmanaged): it is managed once it has a frame.
    WindowManager wm;
    if (wm.running()) {
      ASSERT_TRUE(eventually([&] { return c.window->frameGeometry().top() < c.window->geometry().top(); }));
    }
    c.window->activateWindow();
    pump();
    std::atomic<int> pressed{0};
    QObject::connect(c.closeButton, &QPushButton::pressed, [&] { ++pressed; });

    agent::RemoteInputGateOps ops = agent::RemoteInputGateOps::native();
    ops.watch = {};  // the user's input is not what this test is about
    agent::RemoteInputGate gate(ops, {});
    // What the agent does with one remote message: asks the gate, then injects for real.
    auto inject = [&](const proto::Msg& m) -> std::string {
      if (auto no = gate.admit(m)) return no->text;
      EXPECT_TRUE(agent::handleInputNative(m, {}));
      return "";
    };

    const QPoint button = c.closeButton->mapToGlobal(c.closeButton->rect().center());
    for (const char* action : {"click", "dblclick", "mouse_down", "rightclick"}) {
      SCOPED_TRACE(action);
      EXPECT_EQ(inject(input(action, button.x(), button.y())), agent::kSupportWindowIsUsers);
    }
    // Nor can the operator switch a permission back on: a click on each switch is refused and
    // leaves it as the user set it.
    std::vector<bool> before;
    for (QCheckBox* sw : c.permissionSwitches) {
      ASSERT_NE(sw, nullptr);
      before.push_back(sw->isChecked());
      const QPoint at = sw->mapToGlobal(sw->rect().center());
      EXPECT_EQ(inject(input("click", at.x(), at.y())), agent::kSupportWindowIsUsers);
    }
    // The pointer over the window (moving is allowed), then a scroll there.
    EXPECT_EQ(inject(input("mouse_move", button.x(), button.y())), "");
    EXPECT_EQ(inject(input("scroll", 0, 0)), agent::kSupportWindowIsUsers);
    // With the window focused, keys and text are refused too.
    ASSERT_TRUE(eventually([] { return mm_support_window_focused(); })) << "wm: " << wm.running();
    proto::Msg key = input("key", 0, 0);
    key.key = "space";
    EXPECT_EQ(inject(key), agent::kSupportWindowIsUsers);
    proto::Msg typing = input("type", 0, 0);
    typing.text = "да";
    EXPECT_EQ(inject(typing), agent::kSupportWindowIsUsers);
    pump();
    std::this_thread::sleep_for(200ms);
    pump();
    EXPECT_EQ(pressed.load(), 0) << "the access button was reached";
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(c.permissionSwitches[i]->isChecked(), before[i]) << i;
    EXPECT_EQ(c.closeButton->text(), QString::fromUtf8("Предоставить доступ"));

    // Beside the window a click goes through.
    const QRect frame = c.window->frameGeometry();
    EXPECT_EQ(inject(input("click", frame.right() + 40, frame.bottom() + 40)), "");
    // And the same click on the button, were it not refused, would press it: the check above
    // is not vacuous.
    EXPECT_TRUE(agent::handleInputNative(input("mouse_down", button.x(), button.y()), {}));
    EXPECT_TRUE(eventually([&] { return pressed.load() == 1; }));
    agent::handleInputNative(input("mouse_up", frame.right() + 40, frame.bottom() + 40), {});
    pump();
  }
  resetController();
  mm_ui_shutdown();
}

}  // namespace
}  // namespace agentwin::qtui
