#include "internal/watch/window_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/text.h"

namespace watch {
namespace {

using namespace std::chrono_literals;
using Line = std::pair<std::string, std::string>;

TEST(FriendlyAppName, EveryRule) {
  constexpr int64_t kOwn = 4242;
  struct Case {
    const char* rule;
    int64_t pid;
    const char* exe;
    const char* name;
    const char* bundle;
    const char* title;
    const char* cls;
    const char* want;
  } cases[] = {
      {"1 own pid", kOwn, "Safari", "Safari", "", "", "", ""},
      {"1 pid 0 is not the agent", 0, "gedit", "", "", "", "", "gedit"},
      {"2 bundle alone", 7, "", "", "com.x.y", "", "", ""},
      {"3 own executable", 7, "/opt/velmar-support/bin/agent-x", "", "", "", "", "agent-x"},
      {"3 own executable name", 7, "/opt/Velmar-Support-1.0", "", "", "", "", ""},
      {"3 own executable on Windows", 7, "C:\\Apps\\VelmarSupport.exe", "", "", "", "", ""},
      {"3 own bundle", 7, "x", "X", "COM.VELMAR.SUPPORT", "", "", ""},
      {"3 own window name", 7, "x", "Вельмар — Поддержка", "", "", "", ""},
      {"3 own window title", 7, "x", "", "", "ВЕЛЬМАР — ПОДДЕРЖКА (код 123)", "", ""},
      {"3 no bundle on either side is not the agent", 7, "/usr/bin/gedit", "Gedit", "", "", "", "Gedit"},
      {"4 explorer window", 7, "C:\\Windows\\explorer.exe", "", "", "Документы", "CabinetWClass", "Проводник"},
      {"4 explorer without title", 7, "explorer.exe", "", "", "", "CabinetWClass", ""},
      {"4 desktop", 7, "explorer.exe", "", "", "Program Manager", "Progman", ""},
      {"4 taskbar", 7, "EXPLORER.EXE", "", "", "x", "Shell_TrayWnd", ""},
      {"4 overflow", 7, "explorer.exe", "", "", "x", "TopLevelWindowForOverflowXamlIsland", ""},
      {"5 dock", 7, "Dock", "Dock", "com.apple.dock", "", "", ""},
      {"5 windows search", 7, "C:\\x\\SearchHost.exe", "", "", "Поиск", "", ""},
      {"5 lock screen", 7, "LockApp.exe", "", "", "", "", ""},
      {"6 control center", 7, "ControlCentre", "Control Center", "", "", "", ""},
      {"6 notification center", 7, "NotificationCenterUI", "Notification Center", "", "", "", ""},
      {"6 spotlight", 7, "SpotlightX", "Spotlight", "", "", "", ""},
      {"7 1cv8c", 7, "1cv8c", "", "", "", "", "1С:Предприятие"},
      {"7 pwsh.exe", 7, "C:\\pwsh.exe", "", "", "", "", "Терминал"},
      {"7 notepad", 7, "NOTEPAD.EXE", "", "", "", "", "Блокнот"},
      {"7 chrome", 7, "/opt/google/chrome/chrome", "Google-chrome", "", "", "", "Google Chrome"},
      {"7 yandex browser", 7, "browser.exe", "", "", "", "", "Яндекс Браузер"},
      {"7 dosbox", 7, "dosbox", "", "", "", "", "R-Keeper 7"},
      {"7 settings", 7, "SystemSettings.exe", "", "", "", "", "Параметры Windows"},
      {"7 finder", 7, "Finder", "Finder", "com.apple.finder", "", "", "Finder"},
      {"8 chrome on macOS", 7, "Google Chrome", "Google Chrome", "com.google.Chrome", "", "", "Google Chrome"},
      {"8 chrome by bundle", 7, "x", "Chromium?", "com.google.Chrome.canary", "", "", "Google Chrome"},
      {"8 edge", 7, "Microsoft Edge", "Microsoft Edge", "com.microsoft.edgemac", "", "", "Microsoft Edge"},
      {"8 firefox", 7, "/usr/lib/firefox-esr/firefox-esr", "Firefox-esr", "", "", "", "Firefox"},
      {"8 yandex", 7, "Yandex", "Yandex", "ru.yandex.desktop.yandex-browser", "", "", "Яндекс Браузер"},
      {"8 iikofront", 7, "Resto.Front.Main", "", "", "", "", "iikoFront"},
      {"8 iikooffice", 7, "BackOffice.exe", "", "", "", "", "iikoOffice"},
      {"8 r-keeper", 7, "rkeeper_station", "", "", "", "", "R-Keeper 7"},
      {"8 1c", 7, "1cv8_thin", "", "", "", "", "1С:Предприятие"},
      {"8 velmar app", 7, "velmar-app", "", "", "", "", "Вельмар"},
      {"8 velmar", 7, "x", "Velmar Kassa", "", "", "", "Вельмар"},
      {"8 velmar console is not it", 7, "x", "Velmar Console", "", "", "", "Velmar Console"},
      {"9 finder by name", 7, "", "Finder", "", "", "", "Finder"},
      {"9 finder by bundle", 7, "x", "Файлы", "com.apple.finder", "", "", "Finder"},
      {"10 terminal by name", 7, "", "Терминал", "", "", "", "Терминал"},
      {"10 terminal by bundle", 7, "x", "Term", "com.apple.Terminal", "", "", "Терминал"},
      {"10 iterm", 7, "x", "iTerm", "com.googlecode.iterm2", "", "", "Терминал"},
      {"11 long name", 7, "x", "Very Long Application Name That Goes On And On", "", "", "",
       "Very Long Application Name That Goes On An…"},
      {"11 executable without .exe", 7, "C:\\Tools\\MyTool.EXE", "", "", "", "", "MyTool"},
      {"11 title alone", 7, "", "", "", "  Отчёт за квартал  ", "", "Отчёт за квартал"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(friendlyAppName(c.pid, c.exe, c.name, c.bundle, c.title, c.cls, kOwn, "com.velmar.support"), c.want);
  }
  // Without an own bundle (Linux), an application without one is still announced.
  EXPECT_EQ(friendlyAppName(7, "/usr/bin/gedit", "Gedit", "", "", "", kOwn, ""), "Gedit");
}

TEST(WindowWatchText, TruncateBaseNameAndLowerCase) {
  EXPECT_EQ(truncateRunes("  abc  ", 3), "abc");
  EXPECT_EQ(truncateRunes("abcd", 3), "abc…");
  EXPECT_EQ(truncateRunes("ab cd", 3), "ab…");  // the cut's trailing space goes
  EXPECT_EQ(truncateRunes("Приложение", 4), "Прил…");
  EXPECT_EQ(truncateRunes("abcd", 0), "abcd");
  EXPECT_EQ(baseExecutableName(" C:\\a\\b/c.exe "), "c.exe");
  EXPECT_EQ(baseExecutableName("/usr/bin/"), "");
  EXPECT_EQ(baseExecutableName("plain"), "plain");
  EXPECT_EQ(base::lowerText("ÀÉ Ёж ПРИВЕТ ΣΩ Abc"), "àé ёж привет σω abc");
  EXPECT_EQ(base::lowerText("a\xff"), "a\xff");
}

// Names come from other programs (window classes, executable names): any bytes at all.
TEST(WindowWatchText, HostileNamesGiveShortValidText) {
  std::mt19937 rng(5);
  static const char kBytes[] = "aZ .\\/\xd0\xb0\xe2\x80\xa6\xff\xc0\x80\t\nexe";
  const std::string alphabet(kBytes, sizeof kBytes - 1);
  for (int i = 0; i < 3000; ++i) {
    std::string parts[4];
    for (auto& p : parts) {
      const size_t n = rng() % (i % 10 == 0 ? 400 : 30);
      for (size_t k = 0; k < n; ++k) p += alphabet[rng() % alphabet.size()];
    }
    const std::string name = friendlyAppName(7, parts[0], parts[1], parts[2], parts[3], "", 1, "");
    SCOPED_TRACE(::testing::PrintToString(parts));
    EXPECT_LE(base::runeCount(name), static_cast<size_t>(kFriendlyNameMax + 1));
    EXPECT_LE(base::runeCount(truncateRunes(parts[1], 10)), 11u);
    const std::string valid = base::toValidUTF8(parts[1]);
    EXPECT_TRUE(base::validUTF8(base::lowerText(valid)));
    EXPECT_TRUE(base::validUTF8(friendlyAppName(7, "", valid, "", "", "", 1, "")));
  }
}

// A scripted machine: what is in front and which processes live.
struct FakeDesktop {
  ForegroundWindow front;
  std::set<int64_t> alive;
  std::vector<Line> feed;

  void show(int64_t pid, std::string exe, std::string name, std::string bundle = {}, std::string title = {}) {
    front = {pid, std::move(exe), std::move(name), std::move(bundle), std::move(title), {}, true};
    alive.insert(pid);
  }
  WindowWatchOps ops() {
    return {[this] { return front; }, [this](int64_t pid) { return alive.contains(pid); }, [] { return int64_t{99}; }};
  }
  WindowWatcher watcher() {
    return WindowWatcher(ops(), [this](std::string t, std::string d) { feed.emplace_back(std::move(t), std::move(d)); });
  }
};

TEST(WindowWatcherStep, OpenedOnceIgnoredSelfAndClosed) {
  FakeDesktop d;
  auto w = d.watcher();
  w.step();  // nothing found
  EXPECT_TRUE(d.feed.empty());
  d.show(10, "Google Chrome", "Google Chrome", "com.google.Chrome");
  for (int i = 0; i < 5; ++i) w.step();
  d.show(99, "velmar-support", "Вельмар — поддержка");  // the agent's own window
  w.step();
  d.show(10, "Google Chrome", "Google Chrome", "com.google.Chrome");
  w.step();
  EXPECT_EQ(d.feed, (std::vector<Line>{{"Открыл: Google Chrome", ""}}));

  d.show(20, "Finder", "Finder", "com.apple.finder", "Документы");
  w.step();
  EXPECT_EQ(d.feed.back(), (Line{"Открыл: Finder", "Открыл: Finder (Документы)"}));
  d.alive.erase(10);  // Chrome quits
  w.step();
  EXPECT_EQ(d.feed.back(), (Line{"Закрыл: Google Chrome", ""}));
  d.show(11, "Google Chrome", "Google Chrome", "com.google.Chrome", "google chrome");
  w.step();
  EXPECT_EQ(d.feed.back(), (Line{"Открыл: Google Chrome", ""}));  // a title equal to the name adds nothing
}

TEST(WindowWatcherStep, ClosedOnlyWhenTheLastProcessEnds) {
  FakeDesktop d;
  auto w = d.watcher();
  d.show(10, "chrome", "");
  w.step();
  d.show(12, "chrome", "");
  w.step();
  d.show(30, "Finder", "Finder");
  w.step();
  d.alive.erase(10);
  w.step();
  EXPECT_EQ(d.feed.size(), 2u);  // another Chrome still runs
  d.alive.erase(12);
  w.step();
  EXPECT_EQ(d.feed.back(), (Line{"Закрыл: Google Chrome", ""}));
  // The last announced name was Finder: closing Chrome does not clear it.
  w.step();
  EXPECT_EQ(d.feed.size(), 3u);
}

// What a running watch reads and says, shared with its thread.
struct WatchedDesktop {
  std::mutex mu;
  std::condition_variable cv;
  ForegroundWindow front;        // guarded by mu
  std::vector<std::string> feed;  // guarded by mu: texts
  std::atomic<int> polls{0};

  void show(ForegroundWindow fw) {
    std::lock_guard g(mu);
    front = std::move(fw);
  }
  WindowWatchOps ops() {
    return {[this] {
              ForegroundWindow fw;
              {
                std::lock_guard g(mu);
                ++polls;
                fw = front;
              }
              cv.notify_all();
              return fw;
            },
            [](int64_t) { return true; }, [] { return int64_t{1}; }};
  }
  ForegroundWatch::FeedSink sink() {
    return [this](std::string text, std::string) {
      {
        std::lock_guard g(mu);
        feed.push_back(std::move(text));
      }
      cv.notify_all();
    };
  }
  bool polledAtLeast(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return polls.load() >= n; });
  }
  bool said(const std::string& text, size_t times = 1) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return static_cast<size_t>(std::count(feed.begin(), feed.end(), text)) >= times; });
  }
};

// One poll at once, then one every 1.2 s of the watch's clock; nothing once stopped; a start
// after a stop watches afresh, a start after close does nothing.
TEST(ForegroundWatch, PollsOnItsClockUntilStopped) {
  base::FakeClock clock;
  WatchedDesktop d;
  d.show({10, "Google Chrome", "Google Chrome", "com.google.Chrome", "", "", true});
  ForegroundWatch w(d.ops(), d.sink(), clock);
  w.start();
  w.start();  // already running: no second watch
  ASSERT_TRUE(d.said("Открыл: Google Chrome"));
  d.show({20, "Finder", "Finder", "com.apple.finder", "", "", true});
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(kWindowWatchEvery);
  ASSERT_TRUE(d.said("Открыл: Finder"));
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(clock.sleepers(), 1);
  for (base::Duration wait : clock.waits()) EXPECT_EQ(wait, kWindowWatchEvery);

  w.stop();  // returns once the watch has ended
  const int before = d.polls.load();
  EXPECT_EQ(clock.sleepers(), 0);
  clock.advance(3 * kWindowWatchEvery);
  EXPECT_EQ(d.polls.load(), before);

  w.start();
  ASSERT_TRUE(d.said("Открыл: Finder", 2));  // a fresh watch announces what is in front
  w.close();
  EXPECT_EQ(clock.sleepers(), 0);
  const int closed = d.polls.load();
  w.start();
  // A watch always polls first thing, and close() joins the task: had start() begun one, its
  // poll would be counted by now.
  w.close();
  EXPECT_EQ(d.polls.load(), closed);
}

// Starts and stops from several threads at once (the session loop and closing access): every
// stop returns with the watches started before it ended, and none is left running.
TEST(ForegroundWatch, ConcurrentStartsAndStops) {
  WatchedDesktop d;
  d.show({10, "gedit", "", "", "", "", true});
  base::FakeClock clock;  // never moves: a watch once started polls once, then waits for good
  ForegroundWatch w(d.ops(), d.sink(), clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 2 == 0) {
          w.start();
        } else {
          w.stop();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  w.stop();
  EXPECT_EQ(clock.sleepers(), 0);
  // A watch left running would hold the one task thread, waiting on the clock; so would a
  // start() that still thinks one runs. A fresh watch gets to poll only when none is left.
  const int after = d.polls.load();
  w.start();
  ASSERT_TRUE(d.polledAtLeast(after + 1));
  w.stop();
  EXPECT_EQ(d.polls.load(), after + 1);
  EXPECT_EQ(clock.sleepers(), 0);
}

}  // namespace
}  // namespace watch
