#include "internal/capture/screen.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "internal/platform/api/screen.h"
#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/base/path.h"

namespace agent {

namespace {

constexpr int kDefaultMaxWidth = 1920;
constexpr int kStreamQuality = 68;
constexpr int kFastQuality = 85;
constexpr int kScreenshotQuality = 78;
constexpr size_t kToolOutputCap = 4096;
constexpr int kHintedInRow = 24;  // about once a second at the highest frame rate, a whole compare

int streamQuality(int q, int fallback) { return std::clamp(q <= 0 ? fallback : q, 10, 95); }

uint16_t u16(int v) { return static_cast<uint16_t>(std::clamp(v, 0, 65535)); }

// The size in a JPEG's header, {0, 0} when it cannot be read.
std::pair<int, int> jpegSize(std::string_view data) {
  tjhandle h = tjInitDecompress();
  if (!h) return {0, 0};
  int w = 0, hh = 0, sub = 0, cs = 0;
  const int rc = tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(data.data()),
                                     static_cast<unsigned long>(data.size()), &w, &hh, &sub, &cs);
  tjDestroy(h);
  if (rc != 0 || w <= 0 || hh <= 0) return {0, 0};
  return {w, hh};
}

// Removes the file on every way out.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool executable(const char* path) { return ::access(path, X_OK) == 0; }

}  // namespace

// ---- the platform layer

bool nativeLendBGRA(int32_t maxWidth, bool highQuality, const std::function<void(const BGRAView&)>& use) {
  BGRAView v;
  uint32_t borrow = 0;
  int32_t changed[4] = {0, 0, -1, 0};
  if (mm_borrow_screen_bgra(maxWidth, highQuality ? 1 : 0, &v.pixels, &v.length, &v.logicalW, &v.logicalH,
                            &v.nativeW, &v.nativeH, &v.outW, &v.outH, &borrow, changed) != 0) {
    return false;
  }
  // Given back when the last holder lets go: the tracker may keep it as its previous frame.
  v.keep = std::shared_ptr<const void>(v.pixels, [borrow](const void*) { mm_release_screen_bgra(borrow); });
  v.serial = borrow;
  if (changed[2] >= 0) v.changed = DirtyRect{changed[0], changed[1], changed[2], changed[3]};
  use(v);
  return true;
}

NativeJPEG nativeCaptureJPEG(const std::string& display, int32_t maxWidth, int32_t quality) {
  NativeJPEG c;
  uint8_t* data = nullptr;
  c.rc = mm_capture_display_jpeg(display.c_str(), maxWidth, quality, &data, &c.length, &c.logicalW, &c.logicalH,
                                 &c.outW, &c.outH);
  c.data.reset(data);
  return c;
}

bool nativeSelectDisplay(const std::string& display) { return mm_screen_reader_select(0, display.c_str()) == 0; }

std::pair<double, double> mainDisplayLogicalSize() {
  double w = 0, h = 0;
  mm_main_display_logical_size(&w, &h);
  return {w, h};
}

std::vector<std::string> screenshotToolCommand(const std::string& path) {
  // Fixed locations only: what runs must not depend on the environment's PATH.
  if (executable("/usr/sbin/screencapture")) return {"/usr/sbin/screencapture", "-x", "-t", "jpg", path};
  for (const char* import : {"/usr/bin/import", "/usr/local/bin/import"}) {
    if (executable(import)) return {import, "-silent", "-window", "root", path};
  }
  return {};
}

// ---- captures

bool ScreenCapturer::valid(const BGRAView& v) {
  return v.pixels && v.length > 0 && v.outW > 0 && v.outH > 0 &&
         int64_t{v.length} == int64_t{v.outW} * v.outH * 4;
}

base::Result<DeltaFrame> ScreenCapturer::captureDelta(int maxWidth, int quality, bool supportPatch,
                                                      bool forceFull) {
  if (maxWidth <= 0) maxWidth = kDefaultMaxWidth;
  quality = streamQuality(quality, kStreamQuality);
  base::MutexLock g(mu_);
  std::optional<base::Result<DeltaFrame>> r;
  const uint32_t lastSerial = std::exchange(trackedSerial_, 0);
  // Both lends call back before lendBGRA returns, so with mu_ held.
  ops_.lendBGRA(maxWidth, quality >= 80, [&](const BGRAView& v) REQUIRES(mu_) {
    if (!valid(v)) return;
    // The display's word on what changed holds only against the picture the tracker saw last.
    // Now and then the whole frame is compared anyway, in case the display left a change out.
    std::optional<DirtyRect> changed;
    if (v.changed && lastSerial != 0 && v.serial == lastSerial + 1 && hintedInRow_ < kHintedInRow) {
      changed = v.changed;
    }
    hintedInRow_ = changed ? hintedInRow_ + 1 : 0;
    trackedSerial_ = v.serial;
    nativeW_ = v.nativeW;
    nativeH_ = v.nativeH;
    outW_ = v.outW;
    outH_ = v.outH;
    const bool logical = v.logicalW > 0 && v.logicalH > 0;
    // The viewer holds a tool picture of another size: start again with a whole frame.
    if (std::exchange(fallbackSent_, false)) tracker_.reset();
    r = tracker_.processFrame(CapturedFrame{{v.pixels, size_t(v.length)}, v.keep, changed},
                              logical ? v.logicalW : v.outW, logical ? v.logicalH : v.outH, v.outW, v.outH,
                              quality, supportPatch, forceFull);
  });
  if (r) {
    toolPacer_.nativeWorked();
    return std::move(*r);
  }

  if (!toolPacer_.mayRun(ops_.clock->now())) return DeltaFrame{};
  auto shot = captureFallbackLocked();
  toolPacer_.ran(ops_.clock->now(), shot.has_value());
  if (!shot) return base::fail(shot.error());
  // Tool pictures bypass the tracker; an identical one is not sent again.
  const uint64_t hash = base::fnv1a64(shot->jpeg);
  if (fallbackSent_ && hash == fallbackHash_ && !forceFull) return DeltaFrame{};
  tracker_.reset();
  fallbackSent_ = true;
  fallbackHash_ = hash;
  DeltaFrame f;
  f.jpeg = std::move(shot->jpeg);
  f.logicalW = u16(shot->logicalW);
  f.logicalH = u16(shot->logicalH);
  f.frameW = f.w = shot->width;
  f.frameH = f.h = shot->height;
  f.ok = true;
  return f;
}

base::Result<DeltaFrame> ScreenCapturer::captureSharp(int maxWidth, int quality, bool supportPatch) {
  quality = streamQuality(quality, kStreamQuality);
  base::MutexLock g(mu_);
  if (!tracker_.hasPrev() || outW_ <= 0 || outH_ <= 0) return DeltaFrame{};
  if (maxWidth <= 0) maxWidth = kDefaultMaxWidth;
  if (outW_ < nativeW_ && maxWidth > outW_) {
    trackedSerial_ = 0;  // this lend comes between two of the tracker's
    std::optional<base::Result<DeltaFrame>> r;
    ops_.lendBGRA(maxWidth, true, [&](const BGRAView& v) REQUIRES(mu_) {
      if (!valid(v)) return;
      const bool logical = v.logicalW > 0 && v.logicalH > 0;
      // The tracker keeps the stream-width frame as its reference: re-capturing at the
      // stream's width must not look like a new picture.
      r = tracker_.encodeForeignSharp({v.pixels, size_t(v.length)}, logical ? v.logicalW : v.outW,
                                      logical ? v.logicalH : v.outH, v.outW, v.outH, quality);
    });
    if (r) return std::move(*r);
  }
  return tracker_.encodeSharp(quality, supportPatch);
}

base::Result<JpegCapture> ScreenCapturer::captureFast(int maxWidth, int quality) {
  base::MutexLock g(mu_);
  return captureFastLocked(display_, maxWidth, quality);
}

base::Status ScreenCapturer::checkDisplay(const std::string& display) {
  if (display.empty()) return {};
  auto found = findDisplay(ops_.displays(), display);
  if (!found) return base::fail(found.error());
  return {};
}

base::Status ScreenCapturer::selectDisplay(const std::string& display) {
  base::MutexLock g(mu_);
  if (display == display_) return {};
  if (auto st = checkDisplay(display); !st) return st;
  if (!ops_.selectDisplay(display)) return base::fail(displayNotFound(display));
  display_ = display;
  // The held frame is of the other display: the next one is whole.
  tracker_.reset();
  trackedSerial_ = 0;
  return {};
}

base::Result<JpegCapture> ScreenCapturer::captureFastLocked(const std::string& display, int maxWidth, int quality) {
  if (maxWidth <= 0) maxWidth = kDefaultMaxWidth;
  quality = streamQuality(quality, kFastQuality);
  NativeJPEG c = ops_.captureJPEG(display, maxWidth, quality);
  if (c.rc == 0 && c.data && c.length > 0) {
    return JpegCapture{std::string(reinterpret_cast<const char*>(c.data.get()), size_t(c.length)), c.logicalW,
                       c.logicalH, u16(c.outW), u16(c.outH)};
  }
  c.data.reset();
  return captureFallbackLocked();
}

base::Result<JpegCapture> ScreenCapturer::captureFallback() {
  base::MutexLock g(mu_);
  return captureFallbackLocked();
}

base::Result<JpegCapture> ScreenCapturer::captureFallbackLocked() {
  std::string pattern = base::safeTempDir() + "/mm_screen_XXXXXX.jpg";
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return base::fail(base::errnoError("снимок экрана: временный файл"));
  ::close(fd);
  TempFile file(std::move(pattern));

  const std::vector<std::string> argv = ops_.toolCommand(file.path());
  if (argv.empty()) return base::fail("screencapture: программа для снимка экрана не найдена");
  const std::string tool = argv[0].substr(argv[0].find_last_of('/') + 1);

  std::string output;  // standard output and error together, capped
  auto collect = [&output](std::string_view b) {
    output.append(b.substr(0, kToolOutputCap - std::min(kToolOutputCap, output.size())));
  };
  auto [ctx, release] = base::Context::withTimeout(base::Context::background(), ops_.toolTimeout);
  base::Process p;
  std::string failure;
  if (auto st = p.start(argv, ctx); !st) {
    failure = st.error().text();
  } else {
    auto res = p.run(collect, collect);
    if (ctx->done()) {
      failure = fmt::format("превышено время ожидания ({} мс)",
                            std::chrono::duration_cast<std::chrono::milliseconds>(ops_.toolTimeout).count());
    } else if (!res) {
      failure = res.error().text();
    } else if (res->signal != 0) {
      failure = fmt::format("завершена сигналом {}", res->signal);
    } else if (res->code != 0) {
      failure = fmt::format("exit status {}", res->code);
    }
  }
  release();
  if (!failure.empty()) {
    const std::string out = base::sanitizeLine(base::trimSpace(output));
    return base::fail(out.empty() ? fmt::format("{}: {}", tool, failure)
                                  : fmt::format("{} {}: {}", tool, out, failure));
  }

  std::ifstream in(file.path(), std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !in.is_open()) return base::fail(base::errnoError("снимок экрана: чтение файла"));
  if (data.empty()) return base::fail(fmt::format("{}: снимок экрана пуст", tool));

  JpegCapture shot;
  const auto [lw, lh] = ops_.logicalSize();
  shot.logicalW = static_cast<int>(lw);
  shot.logicalH = static_cast<int>(lh);
  const auto [w, h] = jpegSize(data);
  shot.width = u16(w);
  shot.height = u16(h);
  shot.jpeg = std::move(data);
  return shot;
}

base::Result<ScreenshotData> ScreenCapturer::captureScreen(const std::string& display) {
  base::MutexLock g(mu_);
  if (auto st = checkDisplay(display); !st) return base::fail(st.error());
  auto shot = captureFastLocked(display, kDefaultMaxWidth, kScreenshotQuality);
  if (!shot) return base::fail(shot.error());
  ScreenshotData d;
  if (shot->logicalW != 0 && shot->logicalH != 0) {
    d.info["logicalW"] = int64_t{shot->logicalW};
    d.info["logicalH"] = int64_t{shot->logicalH};
  }
  if (shot->width != 0 && shot->height != 0) {
    d.info["width"] = int64_t{shot->width};
    d.info["height"] = int64_t{shot->height};
    if (shot->logicalW != 0) d.info["scale"] = double(shot->width) / shot->logicalW;
  }
  d.jpeg = std::move(shot->jpeg);
  return d;
}

}  // namespace agent
