// WebSocket client benchmarks, each beside its reference in the same run:
// - masking throughput against memcpy of the same buffer;
// - receiving one 16 MiB message (from memory, and over loopback TCP) against memcpy of
//   16 MiB and, the true floor of the loopback case, a bare recv() loop over loopback TCP
//   filling a 16 MiB buffer, with the number of large allocations per message;
// - sending 200 KB binary messages to node's ws server (URL in WS_BENCH_URL, started by
//   bench/ws_compare.sh, which runs node's own client against the same server).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "internal/ws/frame.h"
#include "internal/ws/testing/server.h"
#include "internal/ws/ws.h"

// Counts allocations of 1 MiB or more, the evidence that a message is allocated once.
// (malloc/free behind new/delete is what this replacement is for.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> bigAllocs{0};
void* operator new(size_t n) {
  if (n >= (1u << 20)) bigAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// MSG_NOSIGNAL where there is one: macOS lacks it (the reader outlives the sender there anyway).
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

using namespace std::chrono_literals;
constexpr size_t k16MiB = 16 << 20;

void BM_Memcpy(benchmark::State& state) {
  // dst is offset so the two buffers do not alias in the cache (which halves small copies here).
  std::string src(state.range(0), 'a'), dst(state.range(0) + 256, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data() + 192, src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20)->Arg(k16MiB);

// What any receiver that hands out a new 16 MiB buffer per message pays: fresh pages.
void BM_MemcpyIntoFresh16MiB(benchmark::State& state) {
  std::string src(k16MiB, 'a');
  for (auto _ : state) {
    std::unique_ptr<char[]> dst(new char[k16MiB]);
    std::memcpy(dst.get(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * k16MiB);
}
BENCHMARK(BM_MemcpyIntoFresh16MiB)->Unit(benchmark::kMillisecond);

// 16 MiB copied 64 KiB at a time, as socket reads hand it over (no streaming stores).
void BM_MemcpyIn64KiBChunks(benchmark::State& state) {
  std::string src(k16MiB, 'a'), dst(k16MiB, '\0');
  for (auto _ : state) {
    for (size_t off = 0; off < k16MiB; off += 64 << 10) std::memcpy(dst.data() + off, src.data() + off, 64 << 10);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * k16MiB);
}
BENCHMARK(BM_MemcpyIn64KiBChunks)->Unit(benchmark::kMillisecond);

void BM_Mask(benchmark::State& state) {
  std::string src(state.range(0), 'a'), dst(state.range(0), '\0');
  const uint8_t key[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    ws::detail::maskBytes(dst.data(), src.data(), src.size(), key);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Mask)->Arg(64 << 10)->Arg(1 << 20)->Arg(k16MiB);

// The whole stream in memory, handed out the way a socket would: up to 64 KiB per read.
class Replay : public ws::detail::Source {
 public:
  explicit Replay(const std::string& data) : data_(data) {}
  base::Result<size_t> readSome(char* dst, size_t n) override {
    if (pos_ == data_.size()) pos_ = 0;
    size_t k = std::min({n, data_.size() - pos_, size_t{64} << 10});
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::string& data_;
  size_t pos_ = 0;
};

struct NoControl : ws::detail::ControlHandler {
  void onPing(std::string_view) override {}
  void onClose(uint16_t) override {}
};

std::string serverFrame(size_t n) {
  uint8_t h[ws::detail::kMaxHeader];
  size_t hn = ws::detail::encodeHeader(h, ws::detail::kBinary, true, n, nullptr);
  return std::string(reinterpret_cast<char*>(h), hn) + std::string(n, 'x');
}

void BM_Receive16MiBFromMemory(benchmark::State& state) {
  const std::string wire = serverFrame(k16MiB);
  Replay src(wire);
  ws::detail::BufferedReader br(src);
  NoControl control;
  ws::detail::MessageReader reader(br, control);
  long allocs0 = bigAllocs.load();
  for (auto _ : state) {
    auto m = reader.readMessage(ws::kDefaultReadLimit);
    if (!m) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m->payload.data());
  }
  state.SetBytesProcessed(state.iterations() * k16MiB);
  state.counters["big_allocs_per_msg"] = double(bigAllocs.load() - allocs0) / double(state.iterations());
}
BENCHMARK(BM_Receive16MiBFromMemory)->Unit(benchmark::kMillisecond);

void BM_Receive16MiBLoopback(benchmark::State& state) {
  ws::testing::Server srv;
  base::Result<std::shared_ptr<ws::Conn>> c = base::fail("");
  std::thread dial([&] { c = ws::Dial(base::Context::background(), srv.url()); });
  auto s = srv.accept();
  dial.join();
  if (!c || !s) return state.SkipWithError("no connection");
  const std::string wire = serverFrame(k16MiB);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop && (*s)->sendRaw(wire)) {
    }
  });
  long allocs0 = bigAllocs.load();
  for (auto _ : state) {
    auto m = (*c)->ReadMessage();
    if (!m) state.SkipWithError(m.error().text().c_str());
    benchmark::DoNotOptimize(m->payload.data());
  }
  state.counters["big_allocs_per_msg"] = double(bigAllocs.load() - allocs0) / double(state.iterations());
  stop = true;
  (*c)->Close();
  (*s)->close();
  sender.join();
  state.SetBytesProcessed(state.iterations() * k16MiB);
}
BENCHMARK(BM_Receive16MiBLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the loopback receive: plain TCP over loopback, a sender thread writing 16 MiB
// blocks and recv() filling a kept 16 MiB buffer, no framing, no allocation.
void BM_BareRecv16MiBLoopback(benchmark::State& state) {
  const int lst = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lst < 0 || ::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lst, 1) != 0 ||
      ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (lst >= 0) ::close(lst);
    return state.SkipWithError("no loopback socket");
  }
  const int out = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(out);
    ::close(lst);
    return state.SkipWithError("no connection");
  }
  const int in = ::accept(lst, nullptr, nullptr);
  ::close(lst);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    const std::string block(k16MiB, 'x');
    while (!stop) {
      for (size_t off = 0; off < block.size();) {
        const ssize_t n = ::send(out, block.data() + off, block.size() - off, kSendFlags);
        if (n <= 0) return;
        off += size_t(n);
      }
    }
  });
  std::vector<char> buf(k16MiB);
  bool ok = true;
  for (auto _ : state) {
    for (size_t got = 0; ok && got < buf.size();) {
      const ssize_t n = ::recv(in, buf.data() + got, buf.size() - got, 0);
      ok = n > 0;
      got += ok ? size_t(n) : 0;
    }
    if (!ok) {
      state.SkipWithError("recv failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  stop = true;
  ::shutdown(in, SHUT_RDWR);
  ::close(in);
  sender.join();
  ::close(out);
  state.SetBytesProcessed(state.iterations() * k16MiB);
}
BENCHMARK(BM_BareRecv16MiBLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Messages per second and client CPU per message (the whole process, as for the node client).
void BM_SendToNode(benchmark::State& state) {
  const char* url = std::getenv("WS_BENCH_URL");
  if (!url) return state.SkipWithError("WS_BENCH_URL not set (bench/ws_compare.sh sets it)");
  auto c = ws::Dial(base::Context::background(), url);
  if (!c) return state.SkipWithError(c.error().text().c_str());
  const std::string payload(state.range(0), '\7');
  const int n = 2000;
  double cpu = 0, wall = 0;
  long messages = 0;
  for (auto _ : state) {
    double cpu0 = cpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (auto s = (*c)->WriteBinary(payload); !s) return state.SkipWithError(s.error().text().c_str());
    }
    (void)(*c)->Write("sync");
    auto r = (*c)->Read();
    if (!r || *r != "sync " + std::to_string(n)) return state.SkipWithError("server lost messages");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += cpuSeconds() - cpu0;
    messages += n;
  }
  state.counters["msgs_per_s"] = double(messages) / wall;
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / double(messages);
  (*c)->Close();
}
BENCHMARK(BM_SendToNode)->Arg(200 << 10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
