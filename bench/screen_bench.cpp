// The relay stream's tracker on a 1920 × 1080 desktop-like frame, each step timed against the
// machine's own floor in the same iteration: one memcmp of the two frames (unchanged frame),
// a bare TurboJPEG encode of the same pixels (patch, whole frame), plus libyuv's downscale
// (motion frame). The counter "ratio" is step time ÷ floor time. The patch is timed with and
// without a change hint, the motion frame copied and kept (see each case).
//
// With an X display (scripts/with-xvfb ./screen_bench) also: the X11 capture of the whole
// screen through shared memory, and the CPU share of this process for a 24 fps stream of a
// still screen, of a small video changing every frame, and of 1600 × 900 of text scrolling.
#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>
#include <time.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "internal/capture/dirty.h"
#include "internal/capture/screen.h"
#include "internal/platform/api/screen.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>

namespace {

using agent::DirtyTracker;

constexpr int W = 1920, H = 1080;
using Clock = std::chrono::steady_clock;

// A desktop: a gradient wallpaper, windows with title bars and lines of "text", a photo.
std::vector<uint8_t> desktop(int textShift = 0, int scroll = 0) {
  std::vector<uint8_t> f(size_t(W) * H * 4);
  auto put = [&](int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    uint8_t* p = &f[(size_t(y) * W + x) * 4];
    p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
  };
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) put(x, y, uint8_t(120 + y / 9), uint8_t(60 + y / 12), uint8_t(30 + x / 40));
  }
  struct Win {
    int x, y, w, h;
  } wins[] = {{60, 40, 900, 700}, {1000, 80, 860, 500}, {300, 620, 1000, 420}, {1400, 640, 480, 400}};
  for (const Win& w : wins) {
    for (int y = w.y; y < w.y + w.h; ++y) {
      for (int x = w.x; x < w.x + w.w; ++x) {
        if (y < w.y + 28) {
          put(x, y, 180, 110, 40);
        } else {
          put(x, y, 245, 245, 245);
        }
      }
    }
    // Lines of glyph-like dark runs, 18 px apart.
    for (int line = w.y + 40; line + 12 < w.y + w.h; line += 18) {
      int x = w.x + 12;
      std::mt19937 lr(uint32_t(line * 31 + w.x + (line + scroll) / 18 * 7 + textShift));
      while (x < w.x + w.w - 20) {
        const int glyph = 4 + int(lr() % 7);
        for (int gx = 0; gx < glyph && x + gx < w.x + w.w - 12; ++gx) {
          for (int gy = 0; gy < 11; ++gy) {
            if ((lr() & 3) != 0) put(x + gx, line + gy, 30, 30, 30);
          }
        }
        x += glyph + 2 + ((lr() % 9 == 0) ? 6 : 0);
      }
    }
  }
  // A photo: smooth colour waves.
  for (int y = 100; y < 400; ++y) {
    for (int x = 1100; x < 1500; ++x) {
      const double v = std::sin(x * 0.05) * std::cos(y * 0.07);
      put(x, y, uint8_t(128 + 100 * v), uint8_t(128 + 80 * std::sin(y * 0.03)), uint8_t(128 - 90 * v));
    }
  }
  return f;
}

// A region of `base` replaced by another one's pixels.
std::vector<uint8_t> withRegion(const std::vector<uint8_t>& base, const std::vector<uint8_t>& other, int x0,
                                int y0, int w, int h) {
  std::vector<uint8_t> f = base;
  for (int y = y0; y < y0 + h; ++y)
    std::memcpy(&f[(size_t(y) * W + x0) * 4], &other[(size_t(y) * W + x0) * 4], w * 4);
  return f;
}

// A bare TurboJPEG encode, as the floor: its own handle and a preallocated buffer.
class BareEncoder {
 public:
  BareEncoder() : h_(tjInitCompress()), cap_(tjBufSize(W, H, TJSAMP_420)), buf_(tjAlloc(int(cap_))) {}
  ~BareEncoder() {
    tjFree(buf_);
    tjDestroy(h_);
  }
  unsigned long encode(const uint8_t* px, int w, int h, int pitch, int q) {
    unsigned char* b = buf_;
    unsigned long size = cap_;
    tjCompress2(h_, px, w, pitch, h, TJPF_BGRX, &b, &size, TJSAMP_420, q, TJFLAG_NOREALLOC);
    return size;
  }

 private:
  tjhandle h_;
  unsigned long cap_;
  unsigned char* buf_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times floor() and step() back to back in every iteration and reports both and their ratio.
// `extra` is a second floor, the cost of the frame-sized work no tracker avoids (the compare
// that finds a change, the copy that keeps the previous frame): "ratio_with_extra" is the step
// against floor + extra.
template <class Floor, class Step>
void ratio(benchmark::State& state, Floor floor, Step step, std::function<void()> extra = nullptr) {
  double tf = 0, ts = 0, te = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    floor();
    const auto t1 = Clock::now();
    step();
    const auto t2 = Clock::now();
    if (extra) extra();
    const auto t3 = Clock::now();
    tf += seconds(t1 - t0);
    ts += seconds(t2 - t1);
    te += seconds(t3 - t2);
    state.SetIterationTime(seconds(t3 - t0));
  }
  const double n = double(state.iterations());
  state.counters["floor_ms"] = tf / n * 1e3;
  state.counters["step_ms"] = ts / n * 1e3;
  state.counters["ratio"] = ts / tf;
  if (extra) {
    state.counters["extra_ms"] = te / n * 1e3;
    state.counters["ratio_with_extra"] = ts / (tf + te);
  }
}

void BM_UnchangedFrame_vs_Memcmp(benchmark::State& state) {
  const auto a = desktop();
  const auto b = a;
  DirtyTracker t;
  (void)t.processFrame(a, W, H, W, H, 68, true, false);
  ratio(
      state, [&] { benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size())); },
      [&] {
        auto r = t.processFrame(b, W, H, W, H, 68, true, false);
        if (!r || r->ok) state.SkipWithError("the frame was not unchanged");
      });
}
BENCHMARK(BM_UnchangedFrame_vs_Memcmp)->UseManualTime()->Unit(benchmark::kMillisecond);

// A frame the tracker may keep instead of copying, as a double-buffered capture hands it over:
// the bench owns the pixels for its whole run.
agent::CapturedFrame kept(const std::vector<uint8_t>& f, std::optional<agent::DirtyRect> changed = {}) {
  return {f, std::shared_ptr<const void>(std::shared_ptr<const void>(), f.data()), changed};
}

// A scrolled text view of 400 × 300 at (400, 288): the tracker's box is 400 × 304. Without a
// hint the step compares the whole frame (the "extra" floor); with the hint a capture that
// knows what changed passes (the view's rectangle), only that rectangle.
void patch(benchmark::State& state, bool hinted) {
  const auto base = desktop();
  const auto a = withRegion(base, desktop(1), 400, 288, 400, 300);
  const auto b = withRegion(base, desktop(2), 400, 288, 400, 300);
  const auto same = base;  // compared whole: the compare an unhinted step must make
  const std::optional<agent::DirtyRect> hint =
      hinted ? std::optional<agent::DirtyRect>(agent::DirtyRect{400, 288, 400, 300}) : std::nullopt;
  DirtyTracker t;
  (void)t.processFrame(a, W, H, W, H, 68, true, false);
  BareEncoder bare;
  bool flip = false;
  ratio(
      state,
      [&] {
        const auto& f = flip ? a : b;
        benchmark::DoNotOptimize(bare.encode(&f[(size_t(288) * W + 400) * 4], 400, 304, W * 4, 68));
      },
      [&] {
        auto r = t.processFrame(agent::CapturedFrame{flip ? a : b, nullptr, hint}, W, H, W, H, 68, true, false);
        if (!r || !r->ok || !r->patch || r->w != 400 || r->h != 304)
          state.SkipWithError("not the expected patch");
        flip = !flip;
      },
      [&] { benchmark::DoNotOptimize(std::memcmp(base.data(), same.data(), base.size())); });
}
void BM_Patch400x300_vs_Encode(benchmark::State& state) { patch(state, false); }
void BM_Patch400x300_Hinted_vs_Encode(benchmark::State& state) { patch(state, true); }
BENCHMARK(BM_Patch400x300_vs_Encode)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Patch400x300_Hinted_vs_Encode)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WholeFrame_vs_Encode(benchmark::State& state) {
  const auto a = desktop();
  DirtyTracker t;
  BareEncoder bare;
  ratio(
      state, [&] { benchmark::DoNotOptimize(bare.encode(a.data(), W, H, W * 4, 68)); },
      [&] {
        auto r = t.processFrame(a, W, H, W, H, 68, true, true);
        if (!r || !r->ok || r->patch) state.SkipWithError("not a whole frame");
      });
}
BENCHMARK(BM_WholeFrame_vs_Encode)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every window's text scrolled: far more than 30 % of the frame changes. Copied, the tracker
// keeps its previous frame at the cost of a frame-sized copy (the "extra" floor); kept, it
// holds the capture buffer, as the double-buffered X11 capture hands frames over.
void motion(benchmark::State& state, bool keep) {
  const auto a = desktop(0, 0);
  const auto b = desktop(0, 18);
  DirtyTracker t;
  (void)t.processFrame(a, W, H, W, H, 68, true, false);
  BareEncoder bare;
  const std::pair<int, int> motion = agent::calcMotionSize(W, H);
  const int dw = motion.first, dh = motion.second;
  std::vector<uint8_t> small(size_t(dw) * dh * 4), copy(a.size());
  bool flip = false;
  ratio(
      state,
      [&] {
        // The floor's downscale is libyuv's, faster than the tracker's own (see BM_MotionDownscale).
        libyuv::ARGBScale((flip ? a : b).data(), W * 4, W, H, small.data(), dw * 4, dw, dh, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(bare.encode(small.data(), dw, dh, dw * 4, 52));
      },
      [&] {
        const auto& f = flip ? a : b;
        auto r = keep ? t.processFrame(kept(f), W, H, W, H, 68, true, false)
                      : t.processFrame(f, W, H, W, H, 68, true, false);
        if (!r || !r->ok || !r->downscaled) state.SkipWithError("not a motion frame");
        flip = !flip;
      },
      [&] {
        std::memcpy(copy.data(), (flip ? a : b).data(), a.size());
        benchmark::DoNotOptimize(copy.data());
      });
}
// The motion frame's downscale (1920 × 1080 to the motion size) by each filter, with the JPEG
// bytes of the result at the motion quality: arg 0 = the tracker's own 2×2 mean, 1 = libyuv
// bilinear, 2 = libyuv box (every covered pixel). A sharper picture costs TurboJPEG bytes.
void BM_MotionDownscale(benchmark::State& state) {
  const int filter = int(state.range(0));
  const auto a = desktop(0, 0);
  const auto b = desktop(0, 18);
  const auto [dw, dh] = agent::calcMotionSize(W, H);
  std::vector<uint8_t> small(size_t(dw) * dh * 4);
  BareEncoder bare;
  auto down = [&](const std::vector<uint8_t>& f) {
    if (filter == 0) {
      agent::downscaleBGRA(f.data(), W, H, small.data(), dw, dh);
    } else {
      libyuv::ARGBScale(f.data(), W * 4, W, H, small.data(), dw * 4, dw, dh,
                        filter == 1 ? libyuv::kFilterBilinear : libyuv::kFilterBox);
    }
  };
  bool flip = false;
  for (auto _ : state) {
    down(flip ? a : b);
    benchmark::DoNotOptimize(small.data());
    flip = !flip;
  }
  double bytes = 0;
  for (const auto* f : {&a, &b}) {
    down(*f);
    bytes += double(bare.encode(small.data(), dw, dh, dw * 4, 52)) / 2;
  }
  state.counters["jpeg_bytes"] = bytes;
}
BENCHMARK(BM_MotionDownscale)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_MotionFrame_vs_DownscaleAndEncode(benchmark::State& state) { motion(state, false); }
void BM_MotionFrame_Kept_vs_DownscaleAndEncode(benchmark::State& state) { motion(state, true); }
BENCHMARK(BM_MotionFrame_vs_DownscaleAndEncode)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MotionFrame_Kept_vs_DownscaleAndEncode)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- the X11 capture (needs a display)

bool haveDisplay() {
  static const bool have = [] {
    Display* d = XOpenDisplay(nullptr);
    if (d) XCloseDisplay(d);
    return d != nullptr;
  }();
  return have;
}

void BM_X11CaptureWholeScreen(benchmark::State& state) {
  if (!haveDisplay()) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) {
    uint8_t* px = nullptr;
    int32_t len, lw, lh, nw, nh, ow, oh;
    if (mm_capture_screen_bgra(0, 0, &px, &len, &lw, &lh, &nw, &nh, &ow, &oh) != 0) {
      state.SkipWithError("capture failed");
      break;
    }
    state.counters["width"] = ow;
    std::free(px);
  }
}
BENCHMARK(BM_X11CaptureWholeScreen)->Unit(benchmark::kMillisecond);

// Draws a changing 480 × 270 "video" every frame from two server-side pixmaps, so the
// painting costs this process next to nothing.
class Animator {
 public:
  Animator() : dpy_(XOpenDisplay(nullptr)) {
    const int screen = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
    XSetSubwindowMode(dpy_, gc_, IncludeInferiors);
    for (int k = 0; k < 2; ++k) {
      frames_[k] = XCreatePixmap(dpy_, root_, 480, 270, unsigned(DefaultDepth(dpy_, screen)));
      for (int band = 0; band < 27; ++band) {
        XSetForeground(dpy_, gc_, (k ? 0x3060A0u : 0xA06030u) + unsigned(band) * 0x050505u);
        XFillRectangle(dpy_, frames_[k], gc_, 0, band * 10, 480, 10);
      }
    }
    XSync(dpy_, False);
  }
  ~Animator() {
    for (Pixmap p : frames_) XFreePixmap(dpy_, p);
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  void step() {
    XCopyArea(dpy_, frames_[k_ ^= 1], root_, gc_, 0, 0, 480, 270, 700, 400);
    XSync(dpy_, False);
  }
  // 1600 × 900 of the screen scrolls up 6 pixels, a line of "text" appearing at the bottom.
  void scroll() {
    constexpr int x0 = 160, y0 = 90, w = 1600, h = 900;
    XCopyArea(dpy_, root_, root_, gc_, x0, y0 + 6, w, h - 6, x0, y0);
    XSetForeground(dpy_, gc_, 0xf4f4f4);
    XFillRectangle(dpy_, root_, gc_, x0, y0 + h - 6, w, 6);
    if (++line_ % 3 == 0) {
      std::mt19937 r(line_);
      XSetForeground(dpy_, gc_, 0x202020);
      for (int x = x0 + 12; x < x0 + w - 20; x += 6 + int(r() % 5)) {
        XFillRectangle(dpy_, root_, gc_, x, y0 + h - 14 + int(r() % 3), 2 + r() % 3, 8 + r() % 4);
      }
    }
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
  Window root_;
  GC gc_;
  Pixmap frames_[2];
  int k_ = 0;
  uint32_t line_ = 0;
};

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// 3 s of the stream's capture at 24 fps (capture, tracker step, encoding), paced like the
// stream task; reports this process's CPU time as a share of one core.
enum class Motion { still, video, scroll };

void streamShare(benchmark::State& state, Motion motion) {
  if (!haveDisplay()) {
    state.SkipWithError("no X display");
    return;
  }
  std::optional<Animator> animator;
  if (motion != Motion::still) animator.emplace();
  agent::ScreenCapturer capturer;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / 24);
  for (auto _ : state) {
    (void)capturer.captureDelta(1920, 68, true, true);
    const double cpu0 = processCpuSeconds();
    const auto t0 = Clock::now();
    int sent = 0;
    for (int frame = 0; frame < 72; ++frame) {
      const auto start = Clock::now();
      if (motion == Motion::video) animator->step();
      if (motion == Motion::scroll) animator->scroll();
      auto r = capturer.captureDelta(1920, 68, true, false);
      if (r && r->ok) ++sent;
      std::this_thread::sleep_until(start + interval);
    }
    const double wall = seconds(Clock::now() - t0);
    state.counters["cpu_share_%"] = (processCpuSeconds() - cpu0) / wall * 100;
    state.counters["frames_sent"] = sent;
  }
}
void BM_Stream24fps_StillScreen(benchmark::State& state) { streamShare(state, Motion::still); }
void BM_Stream24fps_ChangingScreen(benchmark::State& state) { streamShare(state, Motion::video); }
void BM_Stream24fps_Scrolling1600x900(benchmark::State& state) { streamShare(state, Motion::scroll); }
BENCHMARK(BM_Stream24fps_StillScreen)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream24fps_ChangingScreen)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream24fps_Scrolling1600x900)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
