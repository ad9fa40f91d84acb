// WebRTC video, each figure beside its floor in the same run: the conversion to I420 against
// bare libyuv, a Retina-sized source scaled to 1080p, encode CPU per frame (all threads) and
// latency for 1, 2 and 4 encoder threads on realistic P-frames (a dragged window, scrolling
// text), the CPU share of the 30 fps capture-and-encode source on a changing and a still screen
// against GStreamer's own pipeline (ximagesrc ! videoconvert ! openh264enc, gst-launch-1.0 from
// Debian's gstreamer1.0-tools) painting the same screen, and glass-to-glass latency from a
// change on the X screen to the decoded frame in Chromium. The last ones need an X display:
//   scripts/with-xvfb build/bench/webrtc_bench
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>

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

// A desktop in motion: the wallpaper, a still window, a window dragged to dragX, and a text
// window (1600 × 900 at most) whose lines have scrolled up by `scroll` pixels.
std::vector<uint8_t> scene(int dragX, int scroll, int textW = 1200, int textH = 700) {
  std::vector<uint8_t> px(size_t(kW) * kH * 4);
  auto put = [&](int x, int y, uint32_t rgb) {
    if (x < 0 || y < 0 || x >= kW || y >= kH) return;
    uint8_t* p = &px[(size_t(y) * kW + x) * 4];
    p[0] = rgb & 0xff, p[1] = (rgb >> 8) & 0xff, p[2] = (rgb >> 16) & 0xff, p[3] = 0;
  };
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) put(x, y, 0x204060 + ((x * 64 / kW) << 16) + ((y * 64 / kH) << 8));
  }
  auto window = [&](int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) put(x, y, y < y0 + 28 ? 0x3c3f41 : 0xf4f4f4);
    }
  };
  // Text lines 18 pixels apart, each line's glyphs fixed by its number, so scrolling moves them.
  auto text = [&](int x0, int y0, int w, int h, int shift) {
    for (int line = shift / 18; line * 18 - shift < h; ++line) {
      std::mt19937 glyphs(uint32_t(line) * 7919u + 1);
      for (int cell = x0 + 10; cell + 7 < x0 + w - 10; cell += 8) {
        const uint32_t bits = glyphs();
        if ((bits & 15) == 0) continue;  // spaces
        for (int gy = 0; gy < 12; ++gy) {
          const int y = y0 + 40 + line * 18 - shift + gy;
          if (y < y0 + 40 || y >= y0 + h) continue;
          for (int gx = 0; gx < 6; ++gx) {
            if ((bits >> ((gy * 6 + gx) % 31)) & 1) put(cell + gx, y, 0x202020);
          }
        }
      }
    }
  };
  window(100, 120, textW, textH);
  text(100, 120, textW, textH, scroll);
  window(1400, 60, 460, 500);
  text(1400, 60, 460, 500, 0);
  window(300 + dragX, 500 + dragX / 3, 480, 320);
  text(300 + dragX, 500 + dragX / 3, 480, 320, 0);
  return px;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU of the whole process (every encoder thread) per iteration, in milliseconds.
struct CpuPerItem {
  benchmark::State& state;
  double c0 = cpuSeconds();
  ~CpuPerItem() {
    state.counters["cpu_ms_per_item"] = (cpuSeconds() - c0) * 1e3 / double(std::max<int64_t>(state.iterations(), 1));
  }
};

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

// The floor of the conversion: libyuv's own call on the same pixels.
void BM_BareLibyuvToI420_1080p(benchmark::State& state) {
  auto px = desktop(0);
  I420Image img(kW, kH);
  for (auto _ : state) {
    libyuv::ARGBToI420(px.data(), kW * 4, img.y(), kW, img.u(), kW / 2, img.v(), kW / 2, kW, kH);
    benchmark::DoNotOptimize(img.data.data());
  }
}
BENCHMARK(BM_BareLibyuvToI420_1080p)->Unit(benchmark::kMillisecond);

void BM_ConvertToI420_1080p(benchmark::State& state) {
  auto px = desktop(0);
  I420Image img(kW, kH);
  for (auto _ : state) {
    bgraToI420(BgraView{px.data(), kW, kH, kW * 4}, img);
    benchmark::DoNotOptimize(img.data.data());
  }
}
BENCHMARK(BM_ConvertToI420_1080p)->Unit(benchmark::kMillisecond);

// The floor of the scaled conversion: libyuv's scale into a kept buffer, then its conversion.
void BM_BareLibyuvScaleToI420_2880to1920(benchmark::State& state) {
  std::vector<uint8_t> px(size_t(2880) * 1620 * 4, 0x7f), scaled(size_t(kW) * kH * 4);
  I420Image img(kW, kH);
  for (auto _ : state) {
    libyuv::ARGBScale(px.data(), 2880 * 4, 2880, 1620, scaled.data(), kW * 4, kW, kH, libyuv::kFilterBilinear);
    libyuv::ARGBToI420(scaled.data(), kW * 4, img.y(), kW, img.u(), kW / 2, img.v(), kW / 2, kW, kH);
    benchmark::DoNotOptimize(img.data.data());
  }
}
BENCHMARK(BM_BareLibyuvScaleToI420_2880to1920)->Unit(benchmark::kMillisecond);

void BM_ConvertScaledToI420_2880to1920(benchmark::State& state) {
  std::vector<uint8_t> px(size_t(2880) * 1620 * 4, 0x7f);
  I420Image img(1920, 1080);
  for (auto _ : state) {
    bgraToI420(BgraView{px.data(), 2880, 1620, 2880 * 4}, img);
    benchmark::DoNotOptimize(img.data.data());
  }
}
BENCHMARK(BM_ConvertScaledToI420_2880to1920)->Unit(benchmark::kMillisecond);

// The source's conversion of a dragged window's frames: only the rows that changed, into the
// two reused buffers. Arg 1: a Retina-sized source (2880 × 1620) scaled to 1080p.
void BM_ChangedRowsToI420(benchmark::State& state) {
  const bool retina = state.range(0) == 1;
  const int sw = retina ? 2880 : kW, sh = retina ? 1620 : kH;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 8; ++i) {
    auto f = scene(i * 24, 0);
    if (!retina) {
      frames.push_back(std::move(f));
      continue;
    }
    std::vector<uint8_t> big(size_t(sw) * sh * 4);
    libyuv::ARGBScale(f.data(), kW * 4, kW, kH, big.data(), sw * 4, sw, sh, libyuv::kFilterBilinear);
    frames.push_back(std::move(big));
  }
  // The rows each frame differs from the one before in, as the capture loop finds them.
  std::vector<std::vector<RowSpan>> changed(8);
  for (int i = 0; i < 8; ++i) {
    const auto &a = frames[size_t(i)], &b = frames[size_t((i + 7) % 8)];
    for (int y = 0; y < sh; ++y) {
      if (std::memcmp(&a[size_t(y) * sw * 4], &b[size_t(y) * sw * 4], size_t(sw) * 4) == 0) continue;
      auto& c = changed[size_t(i)];
      if (!c.empty() && c.back().y1 == y) {
        ++c.back().y1;
      } else {
        c.push_back({y, y + 1});
      }
    }
  }
  I420Frames conv(kW, kH);
  conv.convert(BgraView{frames[7].data(), sw, sh, sw * 4}, {});
  CpuPerItem cpu{state};
  int64_t n = 0;
  for (auto _ : state) {
    const size_t i = size_t(n++ % 8);
    benchmark::DoNotOptimize(conv.convert(BgraView{frames[i].data(), sw, sh, sw * 4}, changed[i]).get());
  }
}
BENCHMARK(BM_ChangedRowsToI420)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Encode of desktop frames: arg 0 = the kind (0: a few glyphs typed, 1: a key frame on
// request, 2: a dragged window, 3: scrolling text), arg 1 = encoder threads. Wall time per frame
// is the encode latency; cpu_ms_per_item counts every encoder thread.
void BM_EncodeDesktopFrame1080p(benchmark::State& state) {
  const int kind = int(state.range(0));
  const bool key = kind == 1;
  std::string err;
  auto codec = newOpenH264(kW, kH, 30, 1'800'000, &err, int(state.range(1)));
  if (!codec) {
    state.SkipWithError(err.c_str());
    return;
  }
  // A moving picture is a sequence: 30 frames of it, looping back with a jump once a second.
  const int count = kind >= 2 ? 30 : 8;
  std::vector<I420Image> frames;
  for (int i = 0; i < count; ++i) {
    frames.emplace_back(kW, kH);
    auto px = kind == 2 ? scene(i * 12, 0) : kind == 3 ? scene(0, i * 6) : desktop(i);
    bgraToI420(BgraView{px.data(), kW, kH, kW * 4}, frames.back());
  }
  codec->encode(frames[0], true, 0);
  int64_t bytes = 0, n = 0, pts = 0;
  CpuPerItem cpu{state};
  for (auto _ : state) {
    auto out = codec->encode(frames[size_t(n % count)], key, pts += 33'333);
    if (out) bytes += int64_t(out->annexB.size());
    ++n;
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(double(bytes) / double(std::max<int64_t>(n, 1)));
}
BENCHMARK(BM_EncodeDesktopFrame1080p)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Paints on the X screen at 30 fps what a user's changing screen shows: a 480 × 320 window
// dragged across it (with what it uncovers repainted) and a 1600 × 400 band of text scrolling up
// 6 pixels a frame, a new line drawn where the band opens.
class MovingDesktop {
 public:
  MovingDesktop() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    XSetSubwindowMode(dpy_, gc_, IncludeInferiors);
    fill(0, 0, kW, kH, 0x204060);
    fill(kBandX, kBandY, kBandW, kBandH, 0xf4f4f4);
    XSync(dpy_, False);
  }
  ~MovingDesktop() {
    if (!dpy_) return;
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  explicit operator bool() const { return dpy_ != nullptr; }

  void box(uint32_t i) {
    fill(int(i * 37 % 1600), int(i * 23 % 900), 320, 180, 0x204060 + i * 0x030507);
    XSync(dpy_, False);
  }

  void frame(uint32_t i) {
    // The dragged window, back and forth over the left part of the screen.
    const int span = 900, t = int(i * 12 % (2 * span)), x = 40 + (t < span ? t : 2 * span - t), y = 560 + x / 8;
    if (lastX_ >= 0) fill(lastX_, lastY_, 480, 320, 0x204060);
    fill(x, y, 480, 28, 0x3c3f41);
    fill(x, y + 28, 480, 292, 0xf4f4f4);
    for (int line = 0; line < 16; ++line) glyphs(x + 8, y + 36 + line * 18, 464, uint32_t(line));
    lastX_ = x, lastY_ = y;
    // The scrolling band: its content moves up, a new line appears at the bottom.
    XCopyArea(dpy_, root_, root_, gc_, kBandX, kBandY + 6, kBandW, kBandH - 6, kBandX, kBandY);
    fill(kBandX, kBandY + kBandH - 6, kBandW, 6, 0xf4f4f4);
    if (i % 3 == 0) glyphs(kBandX + 8, kBandY + kBandH - 18, kBandW - 16, i);
    XSync(dpy_, False);
  }

 private:
  static constexpr int kBandX = 160, kBandY = 60, kBandW = 1600, kBandH = 400;

  void fill(int x, int y, int w, int h, uint32_t rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, root_, gc_, x, y, unsigned(w), unsigned(h));
  }
  // A line of 6 × 12 "glyphs" (a few strokes each).
  void glyphs(int x0, int y0, int w, uint32_t seed) {
    std::mt19937 r(seed * 2654435761u + 3);
    std::vector<XRectangle> rects;
    for (int cell = x0; cell + 7 < x0 + w; cell += 8) {
      const uint32_t bits = r();
      if ((bits & 15) == 0) continue;
      rects.push_back({short(cell), short(y0 + int(bits >> 4 & 3)), 1, 10});
      rects.push_back({short(cell + 1 + int(bits >> 6 & 3)), short(y0 + 2), 2, 1});
      rects.push_back({short(cell + 5), short(y0 + int(bits >> 8 & 7)), 1, 5});
    }
    XSetForeground(dpy_, gc_, 0x202020);
    XFillRectangles(dpy_, root_, gc_, rects.data(), int(rects.size()));
  }

  Display* dpy_;
  Window root_ = 0;
  GC gc_{};
  int lastX_ = -1, lastY_ = -1;
};

// CPU seconds of another process so far (its every thread), from /proc.
double processCpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[1024] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(buf, ')');  // the command name may hold spaces
  if (!p || n == 0) return 0;
  unsigned long utime = 0, stime = 0;
  // After ") ": state, then fields 4..13; utime and stime are fields 14 and 15.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The 30 fps source for 5 s on a changing (arg 1: MovingDesktop; arg 2: a 320×180 box moving and
// changing colour, the scene of the earlier figures, light enough that nothing is skipped; arg 3:
// MovingDesktop at the source's highest bitrate, kMaxBitrate: the desktop's frames need more
// bits than either rate allows at 30 fps, so the rate control skips some) or still screen
// (arg 0), and in
// the same iteration GStreamer's pipeline on the same screen. cpu_share is CPU time over wall
// time (1.0 = one core busy), the painter's own share measured alone and taken off; gst_share
// is the pipeline's process; ratio = cpu_share ÷ gst_share.
void BM_SourceCPUShare(benchmark::State& state) {
  const bool changing = state.range(0) != 0;
  const bool box = state.range(0) == 2;
  const int bitrate = state.range(0) == 3 ? kMaxBitrate : 1'800'000;
  if (!Supported()) {
    state.SkipWithError("no display or encoder");
    return;
  }
  MovingDesktop desk;
  if (!desk) {
    state.SkipWithError("no display");
    return;
  }
  std::mutex paintMu;  // the painter's display connection is used by one thread at a time
  std::atomic<int> painted{0};
  auto paint = [&](std::atomic<bool>& stop) {
    auto next = std::chrono::steady_clock::now();
    for (uint32_t i = 0; !stop; ++i) {
      if (changing) {
        std::lock_guard g(paintMu);
        if (box) {
          desk.box(i);
        } else {
          desk.frame(i);
        }
        ++painted;
      }
      next += 33ms;
      std::this_thread::sleep_until(next);
    }
  };
  // Wall seconds measured after a second of warming up (the first key frame, the plugins).
  constexpr auto kWarm = 1s, kMeasure = 5s;
  double paintedPerS = 0;  // of the last measure: the screen's own frame rate
  auto measure = [&](bool withSource, int& frames) {
    std::atomic<int> count{0};
    SourcePtr src;
    if (withSource) {
      auto made = NewSource({30, 1920, bitrate}, [&](Frame f) {
        if (!f.Closed) ++count;
      });
      if (!made) return -1.0;
      src = *made;
    }
    std::atomic<bool> stop{false};
    std::thread t([&] { paint(stop); });
    std::this_thread::sleep_for(kWarm);
    const int c0 = count, p0 = painted;
    const double cpu0 = cpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    frames = count - c0;
    paintedPerS = (painted - p0) / wall;
    stop = true;
    t.join();
    if (src) src->Close();
    return cpu / wall;
  };
  auto measureGst = [&]() {
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("gst-launch-1.0", "gst-launch-1.0", "-q", "ximagesrc", "!", "video/x-raw,framerate=30/1", "!",
             "videoconvert", "!", "openh264enc", "!", "fakesink", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid < 0) return -1.0;
    std::atomic<bool> stop{false};
    std::thread t([&] { paint(stop); });
    std::this_thread::sleep_for(kWarm);
    const double cpu0 = processCpuSeconds(pid);
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasure);
    const double cpu = processCpuSeconds(pid) - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    stop = true;
    t.join();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return -1.0;  // no gst-launch-1.0
    return cpu / wall;
  };
  for (auto _ : state) {
    int frames = 0, none = 0;
    const double painterOnly = measure(false, none);
    const double withSource = measure(true, frames);
    const double gst = measureGst();
    state.counters["cpu_share"] = withSource - painterOnly;
    state.counters["frames_per_s"] = frames / 5.0;
    state.counters["painted_per_s"] = paintedPerS;
    state.counters["gst_share"] = gst;
    if (gst > 0) state.counters["ratio"] = (withSource - painterOnly) / gst;
  }
}
BENCHMARK(BM_SourceCPUShare)->Arg(1)->Arg(3)->Arg(2)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
