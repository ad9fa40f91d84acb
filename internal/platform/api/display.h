// The main display, as both the capture and input injection see it; one implementation per
// platform (platform/linux/screen.cpp, platform/macos/screen.cpp). Any thread.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The main display's size in points; 0 × 0 when there is no display.
void mm_main_display_logical_size(double* width, double* height);

#ifdef __cplusplus
}
#endif
