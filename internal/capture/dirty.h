// Frame comparison and JPEG encoding for the relay screen stream: what changed since the last
// frame, and whether it goes out as a patch, a whole frame or a low-resolution motion frame.
//
// Frames are 32-bit pixels in memory order blue, green, red, ignored ("BGRX"), rows without
// gaps, so a W × H frame is exactly W·H·4 bytes. Coordinates are frame pixels, origin top-left.
// Nothing here locks: the capturer holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace agent {

inline constexpr int kDirtyAlign = 16;         // dirty boxes snap outward to this grid
inline constexpr int kMotionAreaPercent = 30;  // a change this large becomes a motion frame
inline constexpr int kMotionMaxWidth = 1080;
inline constexpr int kMotionMaxQuality = 52;
inline constexpr int kSharpQuality = 92;  // frames at this quality or more owe no sharp refresh

struct DirtyRect {
  int x = 0, y = 0, w = 0, h = 0;

  bool empty() const { return w < 1 || h < 1; }
  int64_t area() const { return empty() ? 0 : int64_t{w} * h; }
  // The bounding box of both; an empty side yields the other. (`union` is a keyword.)
  static DirtyRect unite(const DirtyRect& a, const DirtyRect& b);
  bool operator==(const DirtyRect&) const = default;
};

// The half-open box [x0, x1) × [y0, y1) snapped outward to the 16-pixel grid and cut to W × H;
// (0, 0, 0, 0) for an empty box or frame.
DirtyRect alignDirtyRect16(int x0, int y0, int x1, int y1, int W, int H);

struct FrameDiff {
  DirtyRect box;  // aligned to the grid; the whole frame when prev has another size
  bool changed = false;
};
// Where `cur` differs from `prev`. Rows are compared whole first; inside a differing row,
// 8-byte words are scanned from both ends, each scan stopping at the box found so far.
FrameDiff diffBGRABuffers(std::span<const uint8_t> cur, std::span<const uint8_t> prev, int W, int H);

// Size of a motion frame: at most 1080 wide, the height scaled and rounded to nearest.
std::pair<int, int> calcMotionSize(int W, int H);

// One tracker step's result, and what the captures hand to the stream.
struct DeltaFrame {
  std::string jpeg;
  uint16_t logicalW = 0, logicalH = 0;  // display size in points
  uint16_t frameW = 0, frameH = 0;      // the frame the JPEG belongs to (motion: the small size)
  uint16_t x = 0, y = 0, w = 0, h = 0;  // what of that frame the JPEG covers
  bool patch = false;                   // a rectangle of a frame the viewer holds, not a whole frame
  bool downscaled = false;              // a motion frame
  bool ok = false;                      // something to send; false without an error: nothing changed or owed
};

// A TurboJPEG compressor and its output buffer, both reused from call to call. Baseline JPEG,
// 4:2:0. Not thread-safe.
class JpegEncoder {
 public:
  JpegEncoder() = default;
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // Encodes w × h BGRX pixels straight from memory: `pixels` is the top-left pixel, rows are
  // `pitch` bytes apart (a rectangle of a larger frame needs no copy). Quality 1–100.
  base::Result<std::string> encode(const uint8_t* pixels, int w, int h, int pitch, int quality);

 private:
  void* handle_ = nullptr;  // tjhandle, made on first use
  unsigned char* out_ = nullptr;
  unsigned long outCap_ = 0;
};

// The rectangle (x, y, w, h) of a W × H frame, encoded in place.
base::Result<std::string> encodeBGRARectJPEG(JpegEncoder& enc, const uint8_t* pixels, int W, int H, int x,
                                             int y, int w, int h, int quality);

// The 2×2 mean downscale of a W × H frame into dw × dh (dst holds dw·dh·4 bytes); destination
// pixel (i, j) averages source columns W·i/dw and the next, rows H·j/dh and the next (clamped).
// libyuv's bilinear and box filters are somewhat faster, but their sharper pictures cost
// TurboJPEG about 11 % more bytes per motion frame (bench/screen_bench BM_MotionDownscale).
void downscaleBGRA(const uint8_t* src, int W, int H, uint8_t* dst, int dw, int dh);

// The frame downscaled to dw × dh into `small` (reused), then encoded; the whole frame when
// dw × dh is not smaller.
base::Result<std::string> encodeBGRADownscaledJPEG(JpegEncoder& enc, const uint8_t* pixels, int W, int H,
                                                   int dw, int dh, int quality, std::vector<uint8_t>& small);

// A captured frame as the tracker takes it.
struct CapturedFrame {
  std::span<const uint8_t> pixels;
  // When set, owns the pixels, and their producer writes to them no more while any copy of it
  // lives: the tracker then keeps the frame as its previous one by holding this instead of
  // copying the pixels (a double-buffered capture). Without it, the tracker copies.
  std::shared_ptr<const void> keep;
  // When set, everything outside this rectangle equals the frame of the previous processFrame
  // call, so only the rectangle is compared. It must never leave out a change: when in doubt,
  // leave it unset and the whole frame is compared.
  std::optional<DirtyRect> changed;
};

// The state kept between frames: the previous frame, what is owed at sharp quality, and the
// sticky motion flag. One per capturer.
class DirtyTracker {
 public:
  // One step for a freshly captured frame (quality already 10–95). A frame whose buffer is
  // shorter than W·H·4 bytes, or an empty size, gives ok false.
  base::Result<DeltaFrame> processFrame(std::span<const uint8_t> frame, int logicalW, int logicalH, int W,
                                        int H, int quality, bool supportPatch, bool forceFull) {
    return processFrame(CapturedFrame{frame, nullptr, std::nullopt}, logicalW, logicalH, W, H, quality,
                        supportPatch, forceFull);
  }
  // The same for a frame that may be kept without a copy or that comes with a change hint.
  base::Result<DeltaFrame> processFrame(const CapturedFrame& frame, int logicalW, int logicalH, int W, int H,
                                        int quality, bool supportPatch, bool forceFull);

  // Re-encodes from the stored frame what was sent at less than sharp quality, no capture.
  base::Result<DeltaFrame> encodeSharp(int quality, bool supportPatch);

  // A sharp whole frame from a capture of another size than the stored frame (a larger width
  // than the stream's). The stored frame stays the reference for the stream's own captures:
  // while the screen is still nothing more is sent, and since the viewer then holds a frame
  // of another size, the next change goes out whole.
  base::Result<DeltaFrame> encodeForeignSharp(std::span<const uint8_t> frame, int logicalW, int logicalH,
                                              int W, int H, int quality);

  // Forgets the stored frame: the next frame is whole.
  void reset() {
    hasPrev_ = false;
    dropPrev();
  }

  bool hasPrev() const { return hasPrev_; }
  int width() const { return width_; }
  int height() const { return height_; }
  const DirtyRect& pending() const { return pending_; }
  bool lastDownscaled() const { return lastDownscaled_; }

 private:
  void ensurePrev(int W, int H);
  void keepPrev(const CapturedFrame& frame);
  void dropPrev();
  std::span<const uint8_t> prev() const { return {prev_, size_t(width_) * height_ * 4}; }
  base::Result<DeltaFrame> whole(const uint8_t* pixels, int W, int H, int quality);
  DeltaFrame result(int frameW, int frameH, DirtyRect r, bool patch, bool downscaled, std::string jpeg) const;

  int logicalW_ = 0, logicalH_ = 0;
  int width_ = 0, height_ = 0;
  // The previous frame: own_ (copied) or a capture buffer kept alive by held_; null without one.
  const uint8_t* prev_ = nullptr;
  std::vector<uint8_t> own_;
  std::shared_ptr<const void> held_;
  bool hasPrev_ = false;
  bool seenLast_ = false;         // prev equals the frame of the last processFrame call
  DirtyRect pending_;             // sent below sharp quality since the last sharp refresh
  bool lastDownscaled_ = false;   // sticky: every change is a motion frame until cleared
  bool viewerOtherSize_ = false;  // the viewer's frame has another size: no patch can apply
  std::vector<uint8_t> small_;    // the motion frame's pixels
  JpegEncoder enc_;
};

}  // namespace agent
