#include "internal/agent/dirty.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace agent {

namespace {

uint64_t word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

int floorTo(int v, int m) { return v >= 0 ? v / m * m : -((-v + m - 1) / m * m); }
int ceilTo(int v, int m) { return v >= 0 ? (v + m - 1) / m * m : -(-v / m * m); }

// Plain vector types (GCC and Clang, any target), so the downscale runs 16 bytes at a time
// without intrinsics of one architecture.
using U8x16 = uint8_t __attribute__((vector_size(16)));
using U16x16 = uint16_t __attribute__((vector_size(32)));
using U8x4 = uint8_t __attribute__((vector_size(4)));
using U16x4 = uint16_t __attribute__((vector_size(8)));

// out[k] = a[k] + b[k]: the vertical half of the 2×2 mean.
void sumRows(const uint8_t* a, const uint8_t* b, uint16_t* out, size_t n) {
  size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    U8x16 va, vb;
    std::memcpy(&va, a + k, sizeof va);
    std::memcpy(&vb, b + k, sizeof vb);
    const U16x16 s = __builtin_convertvector(va, U16x16) + __builtin_convertvector(vb, U16x16);
    std::memcpy(out + k, &s, sizeof s);
  }
  for (; k < n; ++k) out[k] = static_cast<uint16_t>(a[k] + b[k]);
}

}  // namespace

// ---- rectangles and the frame difference

DirtyRect DirtyRect::unite(const DirtyRect& a, const DirtyRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

DirtyRect alignDirtyRect16(int x0, int y0, int x1, int y1, int W, int H) {
  if (x0 >= x1 || y0 >= y1 || W < 1 || H < 1) return {};
  x0 = std::max(0, floorTo(x0, kDirtyAlign));
  y0 = std::max(0, floorTo(y0, kDirtyAlign));
  x1 = ceilTo(x1, kDirtyAlign);
  y1 = ceilTo(y1, kDirtyAlign);
  return {x0, y0, std::min(W, x1) - x0, std::min(H, y1) - y0};
}

namespace {

// The frame difference. With `sync` (a writable alias of prev), each differing row's span
// inside the box is copied from cur right after the row was scanned, so prev ends equal to
// cur without a second pass over the frame: every difference of a row lies in the box as it
// stands after that row's scans.
FrameDiff diffRows(std::span<const uint8_t> cur, std::span<const uint8_t> prev, uint8_t* sync, int W, int H) {
  if (W < 1 || H < 1) return {};
  const size_t rowBytes = size_t(W) * 4;
  const size_t total = rowBytes * size_t(H);
  if (cur.size() < total) return {};
  if (prev.size() != total) return {{0, 0, W, H}, true};

  int minX = W, minY = H, maxX = -1, maxY = -1;  // maxX, maxY exclusive
  const uint8_t* c = cur.data();
  const uint8_t* p = prev.data();
  for (int i = 0; i < H; ++i, c += rowBytes, p += rowBytes) {
    if (std::memcmp(c, p, rowBytes) == 0) continue;
    minY = std::min(minY, i);
    maxY = std::max(maxY, i + 1);

    // From the left, up to the box's left edge; lands on an even pixel.
    const size_t leftEnd = std::min(rowBytes, size_t(minX) * 4);
    for (size_t j = 0; j < leftEnd; j += 8) {
      const bool differs =
          j + 8 > rowBytes ? std::memcmp(c + j, p + j, rowBytes - j) != 0 : word(c + j) != word(p + j);
      if (differs) {
        minX = std::min(minX, int(j / 4));
        break;
      }
    }

    // From the right, down to the box's right edge; an odd width leaves a 4-byte tail.
    const size_t low = size_t(std::max(maxX, 0)) * 4;
    size_t pos = rowBytes & ~size_t{7};
    if (pos != rowBytes && low < rowBytes && std::memcmp(c + pos, p + pos, rowBytes - pos) != 0) {
      maxX = W;
    } else {
      for (; pos >= low + 8; pos -= 8) {
        if (word(c + pos - 8) != word(p + pos - 8)) {
          maxX = std::max(maxX, int(pos / 4));
          break;
        }
      }
    }
    if (sync && maxX > minX) {
      const size_t row = size_t(i) * rowBytes, from = size_t(minX) * 4;
      std::memcpy(sync + row + from, c + from, size_t(maxX) * 4 - from);
    }
  }
  if (maxY < 0) return {};
  if (minX < W && maxX > 0) return {alignDirtyRect16(minX, minY, maxX, maxY, W, H), true};
  return {{0, 0, W, H}, true};
}

}  // namespace

FrameDiff diffBGRABuffers(std::span<const uint8_t> cur, std::span<const uint8_t> prev, int W, int H) {
  return diffRows(cur, prev, nullptr, W, H);
}

std::pair<int, int> calcMotionSize(int W, int H) {
  if (W <= 0 || H <= 0 || W <= kMotionMaxWidth) return {W, H};
  const int64_t dh = (int64_t{H} * kMotionMaxWidth + W / 2) / W;
  return {kMotionMaxWidth, static_cast<int>(std::max<int64_t>(dh, 1))};
}

// ---- JPEG

JpegEncoder::~JpegEncoder() {
  if (handle_) tjDestroy(handle_);
  tjFree(out_);
}

base::Result<std::string> JpegEncoder::encode(const uint8_t* pixels, int w, int h, int pitch, int quality) {
  if (!pixels || w < 1 || h < 1 || pitch < w * 4) {
    return base::fail("кодирование JPEG: неверный размер кадра");
  }
  if (!handle_) {
    handle_ = tjInitCompress();
    if (!handle_) return base::fail(fmt::format("кодирование JPEG: {}", tjGetErrorStr2(nullptr)));
  }
  // Worst case for this size, so the library never reallocates behind our back.
  const unsigned long need = tjBufSize(w, h, TJSAMP_420);
  if (need == static_cast<unsigned long>(-1)) return base::fail("кодирование JPEG: кадр слишком велик");
  if (need > outCap_) {
    tjFree(out_);
    outCap_ = 0;
    out_ = tjAlloc(static_cast<int>(need));
    if (!out_) return base::fail("кодирование JPEG: не хватает памяти");
    outCap_ = need;
  }
  unsigned char* buf = out_;
  unsigned long size = outCap_;
  if (tjCompress2(handle_, pixels, w, pitch, h, TJPF_BGRX, &buf, &size, TJSAMP_420,
                  std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
    return base::fail(fmt::format("кодирование JPEG: {}", tjGetErrorStr2(handle_)));
  }
  return std::string(reinterpret_cast<const char*>(buf), size);
}

base::Result<std::string> encodeBGRARectJPEG(JpegEncoder& enc, const uint8_t* pixels, int W, int H, int x,
                                             int y, int w, int h, int quality) {
  if (x < 0 || y < 0 || w < 1 || h < 1 || int64_t{x} + w > W || int64_t{y} + h > H) {
    return base::fail("кодирование JPEG: прямоугольник вне кадра");
  }
  return enc.encode(pixels + (size_t(y) * W + x) * 4, w, h, W * 4, quality);
}

void downscaleBGRA(const uint8_t* src, int W, int H, uint8_t* dst, int dw, int dh) {
  if (W < 1 || H < 1 || dw < 1 || dh < 1) return;
  const size_t rowBytes = size_t(W) * 4;
  std::vector<uint32_t> col0(dw), col1(dw);  // element offsets of the two source columns
  for (int i = 0; i < dw; ++i) {
    const int sx0 = static_cast<int>(int64_t{W} * i / dw);
    col0[i] = uint32_t(sx0) * 4;
    col1[i] = uint32_t(std::min(sx0 + 1, W - 1)) * 4;
  }
  std::vector<uint16_t> sums(rowBytes);
  for (int j = 0; j < dh; ++j) {
    const int sy0 = static_cast<int>(int64_t{H} * j / dh);
    const int sy1 = std::min(sy0 + 1, H - 1);
    sumRows(src + size_t(sy0) * rowBytes, src + size_t(sy1) * rowBytes, sums.data(), rowBytes);
    uint8_t* out = dst + size_t(j) * dw * 4;
    const uint16_t* s = sums.data();
    for (int i = 0; i < dw; ++i, out += 4) {
      U16x4 a, b;
      std::memcpy(&a, s + col0[i], sizeof a);
      std::memcpy(&b, s + col1[i], sizeof b);
      U8x4 px = __builtin_convertvector((a + b + 2) >> 2, U8x4);
      px[3] = 255;
      std::memcpy(out, &px, sizeof px);
    }
  }
}

base::Result<std::string> encodeBGRADownscaledJPEG(JpegEncoder& enc, const uint8_t* pixels, int W, int H,
                                                   int dw, int dh, int quality, std::vector<uint8_t>& small) {
  if (dw >= W && dh >= H) return encodeBGRARectJPEG(enc, pixels, W, H, 0, 0, W, H, quality);
  if (dw < 1 || dh < 1) return base::fail("кодирование JPEG: неверный размер кадра");
  small.resize(size_t(dw) * dh * 4);
  downscaleBGRA(pixels, W, H, small.data(), dw, dh);
  return enc.encode(small.data(), dw, dh, dw * 4, quality);
}

// ---- the tracker

void DirtyTracker::ensurePrev(int W, int H) {
  const size_t bytes = size_t(W) * H * 4;
  if (W == width_ && H == height_ && prev_.size() == bytes) return;
  width_ = W;
  height_ = H;
  prev_.assign(bytes, 0);
  hasPrev_ = false;
  pending_ = {};
  lastDownscaled_ = false;
  viewerOtherSize_ = false;
}

DeltaFrame DirtyTracker::result(int frameW, int frameH, DirtyRect r, bool patch, bool downscaled,
                                std::string jpeg) const {
  auto u16 = [](int v) { return static_cast<uint16_t>(std::clamp(v, 0, 65535)); };
  DeltaFrame f;
  f.jpeg = std::move(jpeg);
  f.logicalW = u16(logicalW_);
  f.logicalH = u16(logicalH_);
  f.frameW = u16(frameW);
  f.frameH = u16(frameH);
  f.x = u16(r.x);
  f.y = u16(r.y);
  f.w = u16(r.w);
  f.h = u16(r.h);
  f.patch = patch;
  f.downscaled = downscaled;
  f.ok = true;
  return f;
}

base::Result<DeltaFrame> DirtyTracker::whole(const uint8_t* pixels, int W, int H, int quality) {
  auto jpeg = encodeBGRARectJPEG(enc_, pixels, W, H, 0, 0, W, H, quality);
  if (!jpeg) return base::fail(jpeg.error());
  return result(W, H, {0, 0, W, H}, false, false, std::move(*jpeg));
}

base::Result<DeltaFrame> DirtyTracker::processFrame(std::span<const uint8_t> frame, int logicalW,
                                                    int logicalH, int W, int H, int quality,
                                                    bool supportPatch, bool forceFull) {
  if (W < 1 || H < 1 || frame.size() < size_t(W) * H * 4) return DeltaFrame{};
  ensurePrev(W, H);
  logicalW_ = logicalW;
  logicalH_ = logicalH;
  const DirtyRect full{0, 0, W, H};

  if (forceFull || !hasPrev_) {
    auto r = whole(frame.data(), W, H, quality);
    if (!r) {
      hasPrev_ = false;
      return r;
    }
    std::memcpy(prev_.data(), frame.data(), prev_.size());
    hasPrev_ = true;
    lastDownscaled_ = false;
    viewerOtherSize_ = false;
    pending_ = quality < kSharpQuality ? full : DirtyRect{};
    return r;
  }

  // prev becomes the new frame in the same pass.
  const FrameDiff d = diffRows(frame, prev_, prev_.data(), W, H);
  if (!d.changed) return DeltaFrame{};
  pending_ = quality < kSharpQuality ? DirtyRect::unite(pending_, d.box) : DirtyRect{};

  // From here on prev holds the new frame: an encoder error must not lose the change, so
  // the next frame then starts again whole.
  if (d.box.area() * 100 >= int64_t{kMotionAreaPercent} * W * H || lastDownscaled_) {
    const auto [dw, dh] = calcMotionSize(W, H);
    auto jpeg = encodeBGRADownscaledJPEG(enc_, prev_.data(), W, H, dw, dh,
                                         std::min(quality, kMotionMaxQuality), small_);
    if (!jpeg) {
      hasPrev_ = false;
      return base::fail(jpeg.error());
    }
    lastDownscaled_ = true;
    viewerOtherSize_ = false;
    pending_ = full;
    return result(dw, dh, {0, 0, dw, dh}, false, true, std::move(*jpeg));
  }

  if (supportPatch && !viewerOtherSize_) {
    auto jpeg = encodeBGRARectJPEG(enc_, prev_.data(), W, H, d.box.x, d.box.y, d.box.w, d.box.h, quality);
    if (!jpeg) {
      hasPrev_ = false;
      return base::fail(jpeg.error());
    }
    return result(W, H, d.box, true, false, std::move(*jpeg));
  }
  auto r = whole(prev_.data(), W, H, quality);
  if (!r) {
    hasPrev_ = false;
    return r;
  }
  // A viewer that held a frame of another size now holds this one, all of it below sharp.
  if (viewerOtherSize_ && quality < kSharpQuality) pending_ = full;
  viewerOtherSize_ = false;
  return r;
}

base::Result<DeltaFrame> DirtyTracker::encodeSharp(int quality, bool supportPatch) {
  const int W = width_, H = height_;
  if (!hasPrev_ || W <= 0 || H <= 0 || prev_.size() != size_t(W) * H * 4) return DeltaFrame{};
  const DirtyRect full{0, 0, W, H};
  if (lastDownscaled_) {
    auto r = whole(prev_.data(), W, H, quality);
    if (!r) return r;
    lastDownscaled_ = false;
    viewerOtherSize_ = false;
    pending_ = {};
    return r;
  }
  if (pending_.empty()) return DeltaFrame{};
  const bool usePatch =
      supportPatch && !viewerOtherSize_ && pending_.area() * 100 < int64_t{kMotionAreaPercent} * W * H;
  const DirtyRect r = usePatch ? pending_ : full;
  auto jpeg = encodeBGRARectJPEG(enc_, prev_.data(), W, H, r.x, r.y, r.w, r.h, quality);
  if (!jpeg) return base::fail(jpeg.error());
  pending_ = {};
  if (!usePatch) viewerOtherSize_ = false;
  return result(W, H, r, usePatch, false, std::move(*jpeg));
}

base::Result<DeltaFrame> DirtyTracker::encodeForeignSharp(std::span<const uint8_t> frame, int logicalW,
                                                          int logicalH, int W, int H, int quality) {
  if (W < 1 || H < 1 || frame.size() < size_t(W) * H * 4) return DeltaFrame{};
  logicalW_ = logicalW;
  logicalH_ = logicalH;
  auto r = whole(frame.data(), W, H, quality);
  if (!r) return r;
  pending_ = {};
  lastDownscaled_ = false;
  viewerOtherSize_ = W != width_ || H != height_;
  return r;
}

}  // namespace agent
