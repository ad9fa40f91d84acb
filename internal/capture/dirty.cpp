#include "internal/capture/dirty.h"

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

constexpr int64_t kNoStop = INT64_MAX;

// The frame difference inside `region`, a box on the 16-pixel grid outside which the frames
// are known to be equal (the word grid of the scans stays the whole frame's, so the box found
// is the one a whole-frame scan finds). With `sync` (a writable alias of prev), each differing
// row's span inside the box is copied from cur right after the row was scanned, so prev ends
// equal to cur without a second pass over the frame: every difference of a row lies in the box
// as it stands after that row's scans. The scan stops once the grid-aligned box's area·100
// reaches `stopAt` (the rest of the region then synced wholesale): a caller that only needs to
// know the change is that large gets a box that may be smaller than the real one.
FrameDiff diffRows(std::span<const uint8_t> cur, std::span<const uint8_t> prev, uint8_t* sync, int W, int H,
                   DirtyRect region, int64_t stopAt) {
  if (W < 1 || H < 1) return {};
  const size_t rowBytes = size_t(W) * 4;
  const size_t total = rowBytes * size_t(H);
  if (cur.size() < total) return {};
  if (prev.size() != total) return {{0, 0, W, H}, true};

  const size_t lo = size_t(region.x) * 4, hi = size_t(region.x + region.w) * 4;  // lo: a multiple of 8
  const int rowEnd = region.y + region.h;
  int minX = W, minY = H, maxX = -1, maxY = -1;  // maxX, maxY exclusive
  const uint8_t* c = cur.data() + size_t(region.y) * rowBytes;
  const uint8_t* p = prev.data() + size_t(region.y) * rowBytes;
  for (int i = region.y; i < rowEnd; ++i, c += rowBytes, p += rowBytes) {
    if (std::memcmp(c + lo, p + lo, hi - lo) == 0) continue;
    minY = std::min(minY, i);
    maxY = std::max(maxY, i + 1);

    // From the left, up to the box's left edge; lands on an even pixel.
    const size_t leftEnd = std::min(hi, size_t(minX) * 4);
    for (size_t j = lo; j < leftEnd; j += 8) {
      const bool differs =
          j + 8 > rowBytes ? std::memcmp(c + j, p + j, rowBytes - j) != 0 : word(c + j) != word(p + j);
      if (differs) {
        minX = std::min(minX, int(j / 4));
        break;
      }
    }

    // From the right, down to the box's right edge; an odd width leaves a 4-byte tail.
    const size_t low = std::max(size_t(std::max(maxX, 0)) * 4, lo);
    size_t pos = hi & ~size_t{7};
    if (pos != hi && low < hi && std::memcmp(c + pos, p + pos, hi - pos) != 0) {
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
    if (stopAt != kNoStop && minX < maxX) {
      const DirtyRect box = alignDirtyRect16(minX, minY, maxX, maxY, W, H);
      if (box.area() * 100 >= stopAt) {
        for (int r = i + 1; sync && r < rowEnd; ++r) {
          const size_t at = size_t(r) * rowBytes + lo;
          std::memcpy(sync + at, cur.data() + at, hi - lo);
        }
        return {box, true};
      }
    }
  }
  if (maxY < 0) return {};
  if (minX < W && maxX > 0) return {alignDirtyRect16(minX, minY, maxX, maxY, W, H), true};
  return {{0, 0, W, H}, true};
}

// A change hint clipped to the frame and snapped outward to the grid; empty when it lies
// outside the frame.
DirtyRect hintRegion(const DirtyRect& h, int W, int H) {
  const auto clip = [](int64_t v, int max) { return int(std::clamp<int64_t>(v, 0, max)); };
  return alignDirtyRect16(clip(h.x, W), clip(h.y, H), clip(int64_t{h.x} + std::max(h.w, 0), W),
                          clip(int64_t{h.y} + std::max(h.h, 0), H), W, H);
}

}  // namespace

FrameDiff diffBGRABuffers(std::span<const uint8_t> cur, std::span<const uint8_t> prev, int W, int H) {
  return diffRows(cur, prev, nullptr, W, H, {0, 0, W, H}, kNoStop);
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
  if (W == width_ && H == height_ && prev_) return;
  if (W != width_ || H != height_) std::vector<uint8_t>().swap(own_);
  width_ = W;
  height_ = H;
  dropPrev();
  hasPrev_ = false;
  pending_ = {};
  lastDownscaled_ = false;
  viewerOtherSize_ = false;
}

void DirtyTracker::keepPrev(const CapturedFrame& frame) {
  if (frame.keep) {
    held_ = frame.keep;
    prev_ = frame.pixels.data();
    std::vector<uint8_t>().swap(own_);
    return;
  }
  const size_t bytes = size_t(width_) * height_ * 4;
  own_.resize(bytes);
  std::memcpy(own_.data(), frame.pixels.data(), bytes);
  held_.reset();
  prev_ = own_.data();
}

void DirtyTracker::dropPrev() {
  held_.reset();  // the capture buffer goes back to its producer
  prev_ = nullptr;
  seenLast_ = false;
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

base::Result<DeltaFrame> DirtyTracker::processFrame(const CapturedFrame& frame, int logicalW, int logicalH,
                                                    int W, int H, int quality, bool supportPatch,
                                                    bool forceFull) {
  const std::span<const uint8_t> px = frame.pixels;
  if (W < 1 || H < 1 || px.size() < size_t(W) * H * 4) {
    seenLast_ = false;  // a hint for the next frame would be relative to this one
    return DeltaFrame{};
  }
  ensurePrev(W, H);
  logicalW_ = logicalW;
  logicalH_ = logicalH;
  const DirtyRect full{0, 0, W, H};

  if (forceFull || !hasPrev_) {
    auto r = whole(px.data(), W, H, quality);
    if (!r) {
      hasPrev_ = false;
      dropPrev();
      return r;
    }
    keepPrev(frame);
    hasPrev_ = true;
    seenLast_ = true;
    lastDownscaled_ = false;
    viewerOtherSize_ = false;
    pending_ = quality < kSharpQuality ? full : DirtyRect{};
    return r;
  }

  // A hint is relative to the last frame seen, which prev equals only while seenLast_ holds.
  const DirtyRect region = frame.changed && seenLast_ ? hintRegion(*frame.changed, W, H) : full;
  if (region.empty()) return DeltaFrame{};
  // A motion frame needs no exact box: the scan may stop as soon as the change is that large.
  const int64_t stopAt = lastDownscaled_ ? 0 : int64_t{kMotionAreaPercent} * W * H;
  // Where prev is our own copy and the frame cannot be kept, prev becomes the frame in the
  // same pass; otherwise a changed frame is kept (or copied over a kept one) afterwards.
  const bool syncInPass = !frame.keep && !held_;
  const FrameDiff d = diffRows(px, prev(), syncInPass ? own_.data() : nullptr, W, H, region, stopAt);
  seenLast_ = true;
  if (!d.changed) return DeltaFrame{};
  if (!syncInPass) keepPrev(frame);
  pending_ = quality < kSharpQuality ? DirtyRect::unite(pending_, d.box) : DirtyRect{};

  // From here on prev holds the new frame: an encoder error must not lose the change, so
  // the next frame then starts again whole.
  if (d.box.area() * 100 >= int64_t{kMotionAreaPercent} * W * H || lastDownscaled_) {
    const auto [dw, dh] = calcMotionSize(W, H);
    pending_ = full;
    auto jpeg = encodeBGRADownscaledJPEG(enc_, prev_, W, H, dw, dh, std::min(quality, kMotionMaxQuality),
                                         small_);
    if (!jpeg) {
      hasPrev_ = false;
      return base::fail(jpeg.error());
    }
    lastDownscaled_ = true;
    viewerOtherSize_ = false;
    return result(dw, dh, {0, 0, dw, dh}, false, true, std::move(*jpeg));
  }

  if (supportPatch && !viewerOtherSize_) {
    auto jpeg = encodeBGRARectJPEG(enc_, prev_, W, H, d.box.x, d.box.y, d.box.w, d.box.h, quality);
    if (!jpeg) {
      hasPrev_ = false;
      return base::fail(jpeg.error());
    }
    return result(W, H, d.box, true, false, std::move(*jpeg));
  }
  auto r = whole(prev_, W, H, quality);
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
  if (!hasPrev_ || W <= 0 || H <= 0 || !prev_) return DeltaFrame{};
  const DirtyRect full{0, 0, W, H};
  if (lastDownscaled_) {
    auto r = whole(prev_, W, H, quality);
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
  auto jpeg = encodeBGRARectJPEG(enc_, prev_, W, H, r.x, r.y, r.w, r.h, quality);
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
