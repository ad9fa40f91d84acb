// The platform layer of the screen capture: C-callable, one implementation per platform
// (screen_x11.cpp on Linux). Every call zeroes its outputs first; returned buffers come from
// malloc and the caller releases them with free(). Safe to call from any thread (calls are
// serialised inside).
#pragma once

#include <cstdint>

extern "C" {

// The main display as 32-bit BGRX pixels (rows without gaps), scaled down to maxWidth when it
// is positive and narrower than the display, with high-quality (area) or low-quality
// (bilinear) interpolation. 0 on success, -1 on failure.
int32_t mm_capture_screen_bgra(int32_t maxWidth, int32_t highQuality, uint8_t** pixels, int32_t* length,
                               int32_t* logicalW, int32_t* logicalH, int32_t* nativeW, int32_t* nativeH,
                               int32_t* outW, int32_t* outH);

// The same capture without a copy: *pixels points into the native layer's own buffer and stays
// valid until mm_release_screen_bgra, which the calling thread must call after every
// successful borrow (other captures wait until then). 0 on success; -1 on failure, with
// nothing to release.
int32_t mm_borrow_screen_bgra(int32_t maxWidth, int32_t highQuality, const uint8_t** pixels, int32_t* length,
                              int32_t* logicalW, int32_t* logicalH, int32_t* nativeW, int32_t* nativeH,
                              int32_t* outW, int32_t* outH);
void mm_release_screen_bgra(void);

// The main display as one JPEG (quality 1–100), scaled like mm_capture_screen_bgra (high
// quality when quality > 79). 0 on success, -1 on failure.
int32_t mm_capture_screen_jpeg(int32_t maxWidth, int32_t quality, uint8_t** jpeg, int32_t* length,
                               int32_t* logicalW, int32_t* logicalH, int32_t* outW, int32_t* outH);

// The main display's size in points; 0 × 0 when there is no display.
void mm_main_display_logical_size(double* width, double* height);
}
