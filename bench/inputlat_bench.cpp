// Input latency with the real injector: from an "input" message handed to the session loop's
// connection to the XTest call returning (XSync'd, so the events have reached the X server).
// Needs an X display: scripts/with-xvfb build/bench/inputlat_bench
//
// Moves and clicks go one at a time (each waits for the previous one to be injected), so no
// coalescing hides any; the burst then shows what coalescing does to 10,000 moves sent within
// one second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "internal/agent/harness.h"

namespace {

using agent::testing::Harness;
using Clock = std::chrono::steady_clock;

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The message carries the time it was handed over in `text`, which pointer actions do not read.
std::string stamped(const std::string& action, int i) {
  proto::Msg m = agent::testing::inputMsg(action);
  m.x = 100 + (i % 2) * 300;
  m.y = 100 + (i % 3) * 200;
  m.text = std::to_string(nowNs());
  return proto::EncodeMsg(m);
}

struct Latencies {
  std::mutex mu;
  std::vector<double> us;
  std::atomic<int> injected{0};
  std::atomic<int64_t> lastDoneNs{0};

  base::Status inject(const proto::Msg& m) {
    auto st = agent::handleInputNative(m, {});
    const int64_t done = nowNs();
    {
      std::lock_guard g(mu);
      us.push_back(static_cast<double>(done - std::stoll(m.text)) / 1000.0);
    }
    lastDoneNs.store(done);
    injected.fetch_add(1);
    return st;
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void oneAtATime(benchmark::State& state, const std::string& action) {
  if (!mm_ax_is_trusted()) {
    state.SkipWithError("no X display (run under scripts/with-xvfb)");
    return;
  }
  Harness h;
  Latencies lat;
  h.setUnrecordedInput([&](const proto::Msg& m) { return lat.inject(m); });
  auto c = h.openWithCode();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    lat.us.clear();
    lat.injected = 0;
    for (int i = 0; i < n; ++i) {
      c->sendRaw(stamped(action, i));
      while (lat.injected.load() <= i) std::this_thread::yield();
    }
  }
  state.counters["median_us"] = percentile(lat.us, 0.5);
  state.counters["p99_us"] = percentile(lat.us, 0.99);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_MoveLatency(benchmark::State& state) { oneAtATime(state, "mouse_move"); }
BENCHMARK(BM_MoveLatency)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClickLatency(benchmark::State& state) { oneAtATime(state, "click"); }
BENCHMARK(BM_ClickLatency)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 10,000 moves paced evenly over one second, then one button release that waits its turn.
void BM_MoveBurstOneSecond(benchmark::State& state) {
  if (!mm_ax_is_trusted()) {
    state.SkipWithError("no X display (run under scripts/with-xvfb)");
    return;
  }
  Harness h;
  Latencies lat;
  h.setUnrecordedInput([&](const proto::Msg& m) { return lat.inject(m); });
  auto c = h.openWithCode();
  const int n = static_cast<int>(state.range(0));
  double drainMs = 0;
  for (auto _ : state) {
    lat.injected = 0;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(100) * i);
      c->sendRaw(stamped("mouse_move", i));
    }
    const int64_t lastSent = nowNs();
    // Drained when nothing was injected for 50 ms: the last move has run.
    for (int seen = -1; seen != lat.injected.load();) {
      seen = lat.injected.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    drainMs = std::max<double>(0, static_cast<double>(lat.lastDoneNs.load() - lastSent) / 1e6);
  }
  state.counters["moves_sent"] = n;
  state.counters["injected"] = lat.injected.load();
  state.counters["drain_ms"] = drainMs;
}
BENCHMARK(BM_MoveBurstOneSecond)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
