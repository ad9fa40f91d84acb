// Resampling of BGRX images for the capture's maximum width (platforms without a system scaler).
#pragma once

#include <cstddef>
#include <cstdint>

namespace agent {

// Output size for a maximum width: maxWidth × (maxWidth·H ÷ W, at least 1) when 0 < maxWidth < W,
// else W × H.
void scaledSize(int W, int H, int maxWidth, int& outW, int& outH);

// Scales sw × sh pixels (rows srcPitch bytes apart) into dw × dh pixels without gaps. High
// quality averages every source pixel a destination pixel covers (area filter); low quality
// interpolates between the nearest two in each direction (bilinear). Byte 3 becomes 255.
void scaleBGRA(const uint8_t* src, int sw, int sh, size_t srcPitch, uint8_t* dst, int dw, int dh, bool high);

}  // namespace agent
