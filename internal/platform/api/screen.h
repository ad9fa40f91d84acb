// The platform layer of the screen capture: C-callable, one implementation per platform
// (platform/linux/screen.cpp). Every call zeroes its outputs first; returned buffers come from
// malloc and the caller releases them with free(). Safe to call from any thread (calls are
// serialised inside).
#pragma once

#include <cstdint>

#include "internal/platform/api/display.h"

extern "C" {

// The main display as 32-bit BGRX pixels (rows without gaps), scaled down to maxWidth when it
// is positive and narrower than the display, with high-quality (area) or low-quality
// (bilinear) interpolation. 0 on success, -1 on failure.
int32_t mm_capture_screen_bgra(int32_t maxWidth, int32_t highQuality, uint8_t** pixels, int32_t* length,
                               int32_t* logicalW, int32_t* logicalH, int32_t* nativeW, int32_t* nativeH,
                               int32_t* outW, int32_t* outH);

// The same capture without a copy, for the dirty tracker: *pixels points into one of the
// native layer's own buffers, which stays valid and unchanged until
// mm_release_screen_bgra(*borrow) (any thread, once per successful borrow); later captures use
// other buffers meanwhile, so the tracker can keep a borrowed picture as its previous frame
// (hold few: each held borrow keeps a buffer of its own). Borrows are numbered 1, 2, 3, ... in
// *borrow; *changed gets x, y, w, h of a box outside which this picture equals the one of
// borrow *borrow − 1 (the display reports what was drawn), or w = -1 when that is not known.
// 0 on success; -1 on failure, with nothing to release. Borrows as reader 0 (below).
int32_t mm_borrow_screen_bgra(int32_t maxWidth, int32_t highQuality, const uint8_t** pixels, int32_t* length,
                              int32_t* logicalW, int32_t* logicalH, int32_t* nativeW, int32_t* nativeH,
                              int32_t* outW, int32_t* outH, uint32_t* borrow, int32_t changed[4]);
void mm_release_screen_bgra(uint32_t borrow);

// Readers of the one capture (the relay stream is reader 0, which always exists; each H.264
// source opens one): every reader's borrows are numbered 1, 2, 3, ... in a sequence of its
// own, the reader's number in the top 8 bits of *borrow, and *changed is told against that
// reader's own previous borrow, so readers taking turns keep each other's account of changes
// intact. A new reader, 0 when none is left.
uint32_t mm_screen_reader_open(void);
// The reader is gone (reader 0 stays); borrows it still holds stay valid until released.
void mm_screen_reader_close(uint32_t reader);
// mm_borrow_screen_bgra as `reader`. With ifChanged set, when the display is sure that nothing
// was drawn since the reader's last borrow, nothing is grabbed: 1, with nothing to release.
int32_t mm_borrow_screen_bgra_as(uint32_t reader, int32_t ifChanged, int32_t maxWidth, int32_t highQuality,
                                 const uint8_t** pixels, int32_t* length, int32_t* logicalW, int32_t* logicalH,
                                 int32_t* nativeW, int32_t* nativeH, int32_t* outW, int32_t* outH,
                                 uint32_t* borrow, int32_t changed[4]);

// The main display as one JPEG (quality 1–100), scaled like mm_capture_screen_bgra (high
// quality when quality > 79). 0 on success, -1 on failure.
int32_t mm_capture_screen_jpeg(int32_t maxWidth, int32_t quality, uint8_t** jpeg, int32_t* length,
                               int32_t* logicalW, int32_t* logicalH, int32_t* outW, int32_t* outH);

// Which display the reader's borrows show from now on: an id of mm_display_list, or null or
// empty for the main display (what every reader starts with). 0 on success; -1 when no
// display has that id, and the reader keeps the one it had. After a change of display the
// reader's next borrow tells no change box. A display that goes away while selected gives
// way to the main one.
int32_t mm_screen_reader_select(uint32_t reader, const char* displayId);
// mm_capture_screen_jpeg of one display (null or empty: the main one); -1 for an unknown id.
int32_t mm_capture_display_jpeg(const char* displayId, int32_t maxWidth, int32_t quality, uint8_t** jpeg,
                                int32_t* length, int32_t* logicalW, int32_t* logicalH, int32_t* outW,
                                int32_t* outH);
}
