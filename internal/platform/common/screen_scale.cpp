#include "internal/platform/common/screen_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace agent {

namespace {

constexpr int kShift = 14;    // filter weights are fixed point, summing to 1 << kShift
constexpr int kMidShift = 6;  // the vertical pass keeps 8 fractional bits (255 << 8 fits 16 bits)

using U32x8 = uint32_t __attribute__((vector_size(32)));
using U8x8 = uint8_t __attribute__((vector_size(8)));

// For each destination index, the first source index and `taps` weights from there on.
struct Taps {
  int taps = 0;
  std::vector<int> first;
  std::vector<int32_t> weight;  // [i * taps + t]
};

Taps makeTaps(int srcN, int dstN, bool area) {
  Taps t;
  const double scale = double(srcN) / dstN;
  std::vector<double> w;
  if (area && scale > 1) {
    t.taps = static_cast<int>(std::ceil(scale)) + 1;
  } else {
    t.taps = 2;
  }
  t.first.resize(dstN);
  t.weight.assign(size_t(dstN) * t.taps, 0);
  for (int i = 0; i < dstN; ++i) {
    w.assign(t.taps, 0.0);
    int first;
    if (area && scale > 1) {
      // The destination pixel covers [lo, hi) of the source; each source pixel weighs its overlap.
      const double lo = i * scale, hi = (i + 1) * scale;
      first = static_cast<int>(std::floor(lo));
      for (int k = 0; k < t.taps; ++k) {
        const double a = std::max(lo, double(first + k)), b = std::min(hi, double(first + k + 1));
        if (b > a && first + k < srcN) w[k] = (b - a) / scale;
      }
    } else {
      const double s = std::clamp((i + 0.5) * scale - 0.5, 0.0, double(srcN - 1));
      first = static_cast<int>(std::floor(s));
      w[1] = s - first;
      w[0] = 1 - w[1];
    }
    // Integer weights that sum exactly to one, the rounding remainder on the largest; taps that
    // fall off the edge are moved onto the last source pixel.
    int32_t sum = 0, best = 0;
    for (int k = 0; k < t.taps; ++k) {
      const int32_t q = static_cast<int32_t>(std::lround(w[k] * (1 << kShift)));
      t.weight[size_t(i) * t.taps + k] = q;
      sum += q;
      if (q > t.weight[size_t(i) * t.taps + best]) best = k;
    }
    t.weight[size_t(i) * t.taps + best] += (1 << kShift) - sum;
    t.first[i] = first;
  }
  return t;
}

// acc[k] += w · row[k]
void accumulate(uint32_t* acc, const uint8_t* row, uint32_t w, size_t n) {
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    U32x8 a;
    U8x8 r;
    std::memcpy(&a, acc + k, sizeof a);
    std::memcpy(&r, row + k, sizeof r);
    a += __builtin_convertvector(r, U32x8) * w;
    std::memcpy(acc + k, &a, sizeof a);
  }
  for (; k < n; ++k) acc[k] += w * row[k];
}

}  // namespace

void scaledSize(int W, int H, int maxWidth, int& outW, int& outH) {
  outW = W;
  outH = H;
  if (maxWidth > 0 && maxWidth < W) {
    outW = maxWidth;
    const int64_t h = int64_t{maxWidth} * H / W;
    outH = static_cast<int>(std::max<int64_t>(h, 1));
  }
}

void scaleBGRA(const uint8_t* src, int sw, int sh, size_t srcPitch, uint8_t* dst, int dw, int dh, bool high) {
  if (sw < 1 || sh < 1 || dw < 1 || dh < 1) return;
  const size_t srcRow = size_t(sw) * 4;
  if (sw == dw && sh == dh) {
    for (int y = 0; y < sh; ++y) std::memcpy(dst + size_t(y) * srcRow, src + size_t(y) * srcPitch, srcRow);
    return;
  }
  const Taps tx = makeTaps(sw, dw, high), ty = makeTaps(sh, dh, high);
  std::vector<uint32_t> acc(srcRow);
  std::vector<uint16_t> mid(srcRow);
  for (int j = 0; j < dh; ++j) {
    std::fill(acc.begin(), acc.end(), 0);
    for (int t = 0; t < ty.taps; ++t) {
      const int32_t w = ty.weight[size_t(j) * ty.taps + t];
      if (w == 0) continue;
      const int y = std::min(ty.first[j] + t, sh - 1);
      accumulate(acc.data(), src + size_t(y) * srcPitch, uint32_t(w), srcRow);
    }
    for (size_t k = 0; k < srcRow; ++k)
      mid[k] = static_cast<uint16_t>((acc[k] + (1u << (kMidShift - 1))) >> kMidShift);

    uint8_t* out = dst + size_t(j) * dw * 4;
    for (int i = 0; i < dw; ++i, out += 4) {
      uint32_t b = 0, g = 0, r = 0;
      for (int t = 0; t < tx.taps; ++t) {
        const uint32_t w = uint32_t(tx.weight[size_t(i) * tx.taps + t]);
        const uint16_t* p = mid.data() + size_t(std::min(tx.first[i] + t, sw - 1)) * 4;
        b += w * p[0];
        g += w * p[1];
        r += w * p[2];
      }
      constexpr int kOut = kShift + (kShift - kMidShift);
      constexpr uint32_t kHalf = 1u << (kOut - 1);
      out[0] = static_cast<uint8_t>(std::min<uint32_t>((b + kHalf) >> kOut, 255));
      out[1] = static_cast<uint8_t>(std::min<uint32_t>((g + kHalf) >> kOut, 255));
      out[2] = static_cast<uint8_t>(std::min<uint32_t>((r + kHalf) >> kOut, 255));
      out[3] = 255;
    }
  }
}

}  // namespace agent
