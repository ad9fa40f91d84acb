// The displays, as both the capture and input injection see them; one implementation per
// platform (platform/linux/screen.cpp and displays.cpp, platform/macos/screen.cpp and
// displays_darwin.cpp). Any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The main display's size in points; 0 × 0 when there is no display.
void mm_main_display_logical_size(double* width, double* height);

// One display. Positions and sizes in points in the desktop's coordinates (those of input
// injection: on macOS the main display's top-left is 0, 0), pixel sizes of its own picture.
typedef struct mm_display_info {
  char id[32];    // stays the same while the display is attached; zero-terminated
  char name[64];  // for people; zero-terminated, may be cut
  int32_t x, y, width, height;
  int32_t pixelWidth, pixelHeight;
  double scale;  // pixels per point
  int32_t main;  // 1 for the main display (exactly one when there is any), else 0
} mm_display_info;

// Writes up to `max` displays into `out` (the main one first) and returns how many there are,
// which may be more than `max`; 0 when there is no display.
int32_t mm_display_list(mm_display_info* out, int32_t max);

#ifdef __cplusplus
}
#endif
