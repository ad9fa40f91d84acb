// WebRTC video: encode time of a 1920 × 1080 desktop frame (against a frame copy, the machine's
// floor), the CPU share of a 30 fps capture-and-encode stream for a changing and for a still
// screen, and glass-to-glass latency from a change on the X screen to the decoded frame in
// Chromium. The last two need an X display (run under scripts/with-xvfb).
//   scripts/with-xvfb build/bench/webrtc_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>

#include "internal/webrtc/browser_peer.h"
#include "internal/webrtc/encoder.h"
#include "internal/platform/api/video_source.h"
#include "internal/webrtc/source.h"
#include "internal/webrtc/stream.h"

namespace {

using namespace webrtcstream;
using namespace std::chrono_literals;

constexpr int kW = 1920, kH = 1080;

// A desktop-like picture: a wallpaper gradient, windows with title bars and lines of
// "text" (dense small glyph patterns), changed by `step` in one window the way typing does.
std::vector<uint8_t> desktop(int step) {
  std::vector<uint8_t> px(size_t(kW) * kH * 4);
  auto put = [&](int x, int y, uint32_t rgb) {
    uint8_t* p = &px[(size_t(y) * kW + x) * 4];
    p[0] = rgb & 0xff, p[1] = (rgb >> 8) & 0xff, p[2] = (rgb >> 16) & 0xff, p[3] = 0;
  };
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) put(x, y, 0x204060 + ((x * 64 / kW) << 16) + ((y * 64 / kH) << 8));
  }
  std::mt19937 glyphs(7);
  const int windows[][4] = {{80, 60, 900, 620}, {700, 300, 1100, 700}, {1500, 80, 380, 900}};
  for (const auto& w : windows) {
    for (int y = w[1]; y < w[1] + w[3]; ++y) {
      for (int x = w[0]; x < w[0] + w[2]; ++x) {
        const bool title = y < w[1] + 28;
        put(x, y, title ? 0x3c3f41 : 0xf4f4f4);
      }
    }
    // Lines of text: 7 × 12 glyph cells with random strokes.
    for (int line = w[1] + 40; line + 12 < w[1] + w[3]; line += 18) {
      for (int cell = w[0] + 10; cell + 7 < w[0] + w[2] - 10; cell += 8) {
        const uint32_t bits = glyphs();
        if ((bits & 15) == 0) continue;  // spaces
        for (int gy = 0; gy < 12; ++gy) {
          for (int gx = 0; gx < 6; ++gx) {
            if ((bits >> ((gy * 6 + gx) % 31)) & 1) put(cell + gx, line + gy, 0x202020);
          }
        }
      }
    }
  }
  // Typing: `step` more characters in the first window's last line.
  for (int c = 0; c < step % 100; ++c) {
    for (int gy = 0; gy < 12; ++gy) put(100 + c * 8 + gy % 6, 640 - 12 + gy, 0x000000);
  }
  return px;
}

void BM_FrameCopy1080p(benchmark::State& state) {
  auto px = desktop(0);
  std::vector<uint8_t> copy(px.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), px.data(), px.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(px.size()));
}
BENCHMARK(BM_FrameCopy1080p)->Unit(benchmark::kMillisecond);

void BM_ConvertToI420_1080p(benchmark::State& state) {
  auto px = desktop(0);
  I420Image img(kW, kH);
  for (auto _ : state) {
    bgraToI420(BgraView{px.data(), kW, kH, kW * 4}, img);
    benchmark::DoNotOptimize(img.data.data());
  }
}
BENCHMARK(BM_ConvertToI420_1080p)->Unit(benchmark::kMillisecond);

void BM_ConvertScaledToI420_2880to1920(benchmark::State& state) {
  std::vector<uint8_t> px(size_t(2880) * 1620 * 4, 0x7f);
  I420Image img(1920, 1080);
  for (auto _ : state) {
    bgraToI420(BgraView{px.data(), 2880, 1620, 2880 * 4}, img);
    benchmark::DoNotOptimize(img.data.data());
  }
}
BENCHMARK(BM_ConvertScaledToI420_2880to1920)->Unit(benchmark::kMillisecond);

// Encode of a desktop frame: arg 0 = a changed frame (P), 1 = a key frame on request.
void BM_EncodeDesktopFrame1080p(benchmark::State& state) {
  const bool key = state.range(0) == 1;
  std::string err;
  auto codec = newOpenH264(kW, kH, 30, 1'800'000, &err);
  if (!codec) {
    state.SkipWithError(err.c_str());
    return;
  }
  std::vector<I420Image> frames;
  for (int i = 0; i < 8; ++i) {
    frames.emplace_back(kW, kH);
    auto px = desktop(i);
    bgraToI420(BgraView{px.data(), kW, kH, kW * 4}, frames.back());
  }
  codec->encode(frames[0], true, 0);
  int64_t bytes = 0, n = 0, pts = 0;
  for (auto _ : state) {
    auto out = codec->encode(frames[size_t(n % 8)], key, pts += 33'333);
    if (out) bytes += int64_t(out->annexB.size());
    ++n;
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(std::max<int64_t>(n, 1)));
}
BENCHMARK(BM_EncodeDesktopFrame1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The native source at 30 fps for 5 s: arg 1 = the screen changes every frame, 0 = still.
// cpu_share is the process's CPU time over wall time (1.0 = one core busy); the painter's own
// share is measured alone first and taken off.
void BM_SourceCPUShare(benchmark::State& state) {
  const bool changing = state.range(0) == 1;
  if (!Supported()) {
    state.SkipWithError("no display or encoder");
    return;
  }
  auto painter = testing::ScreenPainter::open();
  auto paint = [&](std::atomic<bool>& stop) {
    for (uint32_t i = 0; !stop; ++i) {
      if (changing) painter->fillRect(int(i * 37 % 1600), int(i * 23 % 900), 320, 180, 0x204060 + i * 0x030507);
      std::this_thread::sleep_for(33ms);
    }
  };
  auto measure = [&](bool withSource, int& frames) {
    std::atomic<int> count{0};
    SourcePtr src;
    if (withSource) {
      auto made = NewSource({30, 1920, 1'800'000}, [&](Frame f) {
        if (!f.Closed) ++count;
      });
      if (!made) return -1.0;
      src = *made;
    }
    std::atomic<bool> stop{false};
    std::thread t([&] { paint(stop); });
    const double c0 = cpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double cpu = cpuSeconds() - c0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    stop = true;
    t.join();
    if (src) src->Close();
    frames = count;
    return cpu / wall;
  };
  for (auto _ : state) {
    int frames = 0, none = 0;
    const double painterOnly = measure(false, none);
    const double withSource = measure(true, frames);
    state.counters["cpu_share"] = withSource - painterOnly;
    state.counters["frames_per_s"] = frames / 5.0;
  }
}
BENCHMARK(BM_SourceCPUShare)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// From a whole-screen colour flip on X to the decoded frame in Chromium showing it, over a
// loopback peer connection; 50 flips, median and 90th percentile in milliseconds.
void BM_GlassToGlass(benchmark::State& state) {
  if (!Supported() || testing::findOnPath("chromium").empty()) {
    state.SkipWithError("no display, encoder or chromium");
    return;
  }
  auto painter = testing::ScreenPainter::open();
  painter->fill(0x000000);
  auto browser = testing::Chromium::launch();
  if (!browser) {
    state.SkipWithError(browser.error().text().c_str());
    return;
  }
  auto& b = **browser;
  auto offer = b.eval("peer.start({})");
  std::mutex mu;
  std::vector<std::string> cands;
  Options o;
  o.OnICE = [&](const std::string& c) {
    std::lock_guard g(mu);
    cands.push_back(c);
  };
  auto started = Start(std::string(offer->as_string()), o);
  if (!started) {
    state.SkipWithError(started.error().text().c_str());
    return;
  }
  b.eval("peer.answer(" + boost::json::serialize(boost::json::value(started->answer)) + ")");
  auto pump = [&] {
    std::vector<std::string> mine;
    {
      std::lock_guard g(mu);
      mine.swap(cands);
    }
    for (auto& c : mine) b.eval("peer.addCandidate(" + boost::json::serialize(boost::json::value(c)) + ")");
    auto theirs = b.eval("peer.takeCandidates()");
    for (auto& c : theirs->as_array()) started->stream->AddICE(std::string(c.as_string()));
  };
  for (int i = 0; i < 300; ++i) {
    pump();
    if (b.eval("peer.state === 'connected'")->as_bool()) break;
    std::this_thread::sleep_for(20ms);
  }
  // The page samples the centre of every decoded frame and notes when its colour changes.
  // The page reads every decoded frame of the track and notes when the centre's colour changes.
  auto setup = b.eval(R"((async () => {
    const track = document.getElementById('v').srcObject.getVideoTracks()[0];
    const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
    const c = new OffscreenCanvas(1, 1);
    const g = c.getContext('2d', { willReadFrequently: true });
    peer.seen = [];
    (async () => {
      for (;;) {
        const { value: frame, done } = await reader.read();
        if (done) return;
        const at = performance.timeOrigin + performance.now();
        g.drawImage(frame, frame.displayWidth / 2, frame.displayHeight / 2, 1, 1, 0, 0, 1, 1);
        frame.close();
        const [r, , bl] = g.getImageData(0, 0, 1, 1).data;
        const colour = r > 128 ? 'red' : bl > 128 ? 'blue' : 'dark';
        if (colour !== peer.colour) {
          peer.colour = colour;
          peer.seen.push({ colour, at });
        }
      }
    })();
    return true;
  })())");
  if (!setup) {
    state.SkipWithError(setup.error().text().c_str());
    return;
  }
  // A small corner of the screen keeps changing (a clock, a cursor), as on a real desktop.
  std::atomic<bool> stopTicker{false};
  std::thread ticker([&] {
    auto corner = testing::ScreenPainter::open();
    for (uint32_t i = 0; !stopTicker; ++i) {
      corner->fillRect(0, 0, 64, 64, 0x101010 * (i % 8));
      std::this_thread::sleep_for(33ms);
    }
  });
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      const bool red = i % 2 == 0;
      const std::string colour = red ? "red" : "blue";
      const double t0 = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
      painter->fill(red ? 0xff0000 : 0x0000ff);
      auto seen = b.waitFor("peer.seen.length && peer.seen[peer.seen.length - 1].colour === '" + colour +
                                "' && peer.seen[peer.seen.length - 1].at",
                            5s);
      if (!seen) {
        stopTicker = true;
        ticker.join();
        state.SkipWithError("the change never showed");
        return;
      }
      ms.push_back(seen->to_number<double>() - t0);
      std::this_thread::sleep_for(100ms);
    }
  }
  stopTicker = true;
  ticker.join();
  started->stream->Close();
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["min_ms"] = ms.front();
}
BENCHMARK(BM_GlassToGlass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: only loopback, so the peer connection cannot reach another machine.
  webrtcstream::testing::enterPrivateNetwork();
  setenv("MM_WEBRTC_LOOPBACK", "1", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
