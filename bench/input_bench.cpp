// The relay input path: decode, enqueue and execute with a substitute injector that only
// counts. Reports messages per second, and how many moves of a burst were really injected.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "internal/agent/harness.h"
#include "internal/input/input_queue.h"

namespace {

using agent::testing::Harness;

std::string encoded(const std::string& action, int i) {
  proto::Msg m = agent::testing::inputMsg(action);
  m.x = (i % 1000) / 1000.0;
  m.y = 0.5;
  m.button = "left";
  return proto::EncodeMsg(m);
}

// Button releases are never refused or coalesced; a repeated release beyond the queue's bound
// is answered without running, so the sender keeps fewer than that in flight, as a console
// waiting on its socket does, and every one is executed.
void BM_DecodeEnqueueExecute(benchmark::State& state) {
  Harness h;
  auto c = h.openWithCode();
  std::atomic<int64_t> executed{0};
  h.setUnrecordedInput([&](const proto::Msg&) -> base::Status {
    executed.fetch_add(1, std::memory_order_relaxed);
    return {};
  });
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> msgs;
  for (int i = 0; i < n; ++i) msgs.push_back(encoded("mouse_up", i));
  for (auto _ : state) {
    executed = 0;
    int sent = 0;
    for (auto& m : msgs) {
      while (sent - executed.load() >= int(agent::InputPipeline::kLimit) / 2) std::this_thread::yield();
      c->sendRaw(m);
      ++sent;
    }
    while (executed.load() < n) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DecodeEnqueueExecute)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A burst of moves while the injector takes 20 µs per event, as a real one roughly does.
void BM_MoveBurstCoalescing(benchmark::State& state) {
  Harness h;
  auto c = h.openWithCode();
  std::atomic<int64_t> executed{0};
  h.setUnrecordedInput([&](const proto::Msg&) -> base::Status {
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < end) {
    }
    executed.fetch_add(1, std::memory_order_relaxed);
    return {};
  });
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> msgs;
  for (int i = 0; i < n; ++i) msgs.push_back(encoded("mouse_move", i));
  msgs.push_back(proto::EncodeMsg(agent::testing::inputMsg("mouse_up", "end")));
  int64_t injected = 0;
  for (auto _ : state) {
    executed = 0;
    for (auto& m : msgs) c->sendRaw(m);
    c->reply("end");
    injected = executed.load();
  }
  state.counters["moves_sent"] = n;
  state.counters["injected"] = static_cast<double>(injected);
}
BENCHMARK(BM_MoveBurstCoalescing)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The floor of the path above: decoding alone.
void BM_DecodeInputMessage(benchmark::State& state) {
  const std::string json = encoded("mouse_up", 7);
  for (auto _ : state) {
    auto m = proto::DecodeMsg(json);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeInputMessage);

}  // namespace

BENCHMARK_MAIN();
