// The pointer as the operator should see it drawn over the picture: where it is and what it
// looks like. One implementation per platform (platform/linux/cursor.cpp over XFixes,
// platform/macos/displays_darwin.cpp). Any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Where the pointer is, in points in the desktop's coordinates, and a number that changes
// whenever its shape does (0 when the shape cannot be told). 0 on success, -1 when unknown.
int32_t mm_cursor_state(double* x, double* y, uint32_t* shape);

// The current shape as straight (not premultiplied) RGBA rows without gaps, width × height
// pixels, from malloc (the caller frees it), with the hot spot in pixels and the shape's number
// as mm_cursor_state tells it. 0 on success, -1 when the shape cannot be had.
int32_t mm_cursor_image(uint8_t** rgba, int32_t* width, int32_t* height, int32_t* hotX, int32_t* hotY,
                        uint32_t* shape);

#ifdef __cplusplus
}
#endif
