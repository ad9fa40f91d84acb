// What one push of the agent's state costs the window: the bridge's snapshot and comparison
// alone, then the whole road through the entry points into the Qt window, with the feed
// (200 entries) unchanged and, for scale, changed on every push. Runs on Qt's offscreen
// platform when there is no display.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cstdlib>
#include <string>

#include "internal/platform/api/window.h"
#include "agent-win/ui_bridge.h"
#include "internal/platform/linux/window.h"

namespace {

struct Fixture {
  Fixture() {
    agent = agent::Agent::New("ws://127.0.0.1:1/none", nullptr);
    for (int i = 0; i < 200; ++i) {
      agent->AddFeedDetailed("Специалист запросил снимок экрана, запись " + std::to_string(i),
                             "screenshot quality=70 maxWidth=1920 id=p1-" + std::to_string(i));
    }
  }
  std::unique_ptr<agent::Agent> agent;
};

agentwin::UpdateOps noUpdates() {
  agentwin::UpdateOps u;
  u.check = [](const base::Ctx&) -> base::Result<updater::CheckResult> { return base::fail("нет"); };
  return u;
}

agentwin::BridgeConfig config() {
  agentwin::BridgeConfig c;
  c.startupDelay = std::chrono::hours(1);
  return c;
}

// The bridge alone: snapshot, feed comparison by entry, calls into no-op entry points.
void BM_BridgeRefreshUnchanged(benchmark::State& state) {
  Fixture f;
  agentwin::UIOps ui;
  ui.setVersion = [](const char*) {};
  ui.setLogo = [](const void*, int32_t) {};
  ui.setAvatar = [](const void*, int32_t) {};
  ui.setConnectedAt = [](int64_t) {};
  ui.update = [](const char*, int32_t, const char*, const char*, const char*) {};
  ui.setUpdateBtn = [](const char*, int32_t, int) {};
  ui.requestRefresh = [] {};
  agentwin::Bridge bridge(*f.agent, ui, noUpdates(), config());
  bridge.start();
  for (auto _ : state) bridge.refresh();
}
BENCHMARK(BM_BridgeRefreshUnchanged);

// The whole push into the real window: bridge, entry points (copies, UTF-8 check), the queue
// onto the GUI thread and the window's applyState.
void windowPush(benchmark::State& state, bool changeFeed) {
  Fixture f;
  agentwin::Bridge bridge(*f.agent, agentwin::nativeUIOps(), noUpdates(), config());
  bridge.start();
  auto& c = agentwin::qtui::controller();
  c.buildUI();
  c.window->show();
  QCoreApplication::processEvents();
  int i = 0;
  for (auto _ : state) {
    if (changeFeed) f.agent->AddFeed("ещё одна запись " + std::to_string(++i));
    bridge.refresh();
    QCoreApplication::sendPostedEvents();
  }
  agentwin::qtui::resetController();
  QCoreApplication::sendPostedEvents();
}
void BM_WindowPushUnchanged(benchmark::State& state) { windowPush(state, false); }
void BM_WindowPushFeedChanged(benchmark::State& state) { windowPush(state, true); }
BENCHMARK(BM_WindowPushUnchanged);
BENCHMARK(BM_WindowPushFeedChanged);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  char err[256];
  if (!mm_ui_init(&agentwin::windowCallbacks(), err, sizeof err)) {
    std::fprintf(stderr, "%s\n", err);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  mm_ui_shutdown();
  return 0;
}
