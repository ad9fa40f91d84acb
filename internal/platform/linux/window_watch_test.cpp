// The X11 foreground reader against a real X server (a virtual one of this test's own): a
// window brought to the front is read with its process, and once that process has ended it
// is no longer running (what the watch's "Открыл" and "Закрыл" lines are made of).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "internal/platform/api/window_watch.h"
#include "internal/base/process.h"

namespace platform {
namespace {

struct Frontmost {
  bool found = false;
  int64_t pid = 0;
  std::string name, bundle, exe;
};
Frontmost frontmost() {
  Frontmost f;
  char name[256], bundle[256], exe[256];
  f.found = mm_frontmost_app(&f.pid, name, sizeof name, bundle, sizeof bundle, exe, sizeof exe);
  f.name = name;
  f.bundle = bundle;
  f.exe = exe;
  return f;
}

// What a window manager does when a window is activated: _NET_ACTIVE_WINDOW on the root.
void setActiveWindow(uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const char* name = "_NET_ACTIVE_WINDOW";
  xcb_intern_atom_reply_t* a =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, a->atom, XCB_ATOM_WINDOW, 32, 1, &window);
  std::free(a);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: applied
  xcb_disconnect(c);
}

TEST(WindowWatchX11, RealWindowOpenedThenClosed) {
  base::Process win;
  ASSERT_TRUE(win.start({WINDOW_WATCH_TESTWIN}));
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  bool ended = false;
  std::thread reader([&] {
    (void)win.run([&](std::string_view s) {
      std::lock_guard g(mu);
      out += s;
      cv.notify_all();
    }, [](std::string_view) {});
    std::lock_guard g(mu);
    ended = true;
    cv.notify_all();
  });
  uint32_t id = 0;
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return ended || out.find('\n') != std::string::npos; });
    id = static_cast<uint32_t>(std::strtoul(out.c_str(), nullptr, 10));
  }
  ASSERT_NE(id, 0u);
  setActiveWindow(id);

  const Frontmost f = frontmost();
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.pid, win.pid());
  EXPECT_EQ(f.name, "MMTestWin");
  EXPECT_EQ(f.bundle, "");
  EXPECT_EQ(std::filesystem::path(f.exe).filename(), "window_watch_testwin");
  EXPECT_TRUE(mm_is_pid_running(f.pid));

  win.killGroup();
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return ended; });
  }
  reader.join();
  EXPECT_FALSE(mm_is_pid_running(f.pid));
}

TEST(WindowWatchX11, ZombiesAndMissingProcessesAreNotAlive) {
  EXPECT_TRUE(mm_is_pid_running(getpid()));
  EXPECT_FALSE(mm_is_pid_running(0));
  EXPECT_FALSE(mm_is_pid_running(-3));
  pid_t child = fork();
  if (child == 0) _exit(0);
  // Ended but not reaped yet: a zombie.
  for (int i = 0; i < 1000 && mm_is_pid_running(child); ++i) usleep(1000);
  EXPECT_FALSE(mm_is_pid_running(child));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(mm_is_pid_running(child));
}

TEST(WindowWatchX11, NothingInFrontIsNotFound) {
  setActiveWindow(0);
  EXPECT_FALSE(frontmost().found);
}

}  // namespace
}  // namespace platform
