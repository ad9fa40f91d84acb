// Binary screen frames sent to the relay. All numbers big-endian.
//   "MMF1" (16-byte header): logicalW logicalH imageW imageH (16 bits each), seq (32), JPEG.
//   "MMF2" (24-byte header): logicalW logicalH frameW frameH patchX patchY imageW imageH
//                            (16 bits each), seq (32), JPEG of the patch.
// Sizes wider than 16 bits are truncated by the parameter types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proto {

inline constexpr size_t kFrameHeaderSize = 16;
inline constexpr size_t kPatchHeaderSize = 24;

// A whole frame ("MMF1"), or the patch frame when patch is true; the patch fields are
// ignored otherwise.
std::string EncodeBinaryFrame(uint16_t logicalW, uint16_t logicalH, uint16_t imageW, uint16_t imageH,
                              uint16_t frameW, uint16_t frameH, uint16_t patchX, uint16_t patchY, bool patch,
                              uint32_t seq, std::string_view jpeg);

// "MMF2"; frameW and frameH of 0 stand for imageW and imageH.
std::string EncodeBinaryPatchFrame(uint16_t logicalW, uint16_t logicalH, uint16_t imageW, uint16_t imageH,
                                   uint16_t frameW, uint16_t frameH, uint16_t patchX, uint16_t patchY,
                                   bool patch, uint32_t seq, std::string_view jpeg);

}  // namespace proto
