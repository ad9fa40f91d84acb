// Native input injection: one gesture per call, nothing reported. Coordinates are points in the
// global display space (origin at the top-left of the main display); buttons are 0 left, 1 right,
// 2 centre (anything else counts as left); key codes are macOS virtual key codes and flags the
// macOS event-flag mask, whatever the platform. Implemented by platform/linux/input.cpp (XTest on $DISPLAY)
// or platform/macos/input.mm; the logic reaches them only through InputOps (input.h).
//
// Every function may be called from any thread; gestures from several threads do not interleave.
#pragma once

#include <stdint.h>

#include "internal/platform/api/display.h"

#ifdef __cplusplus
extern "C" {
#endif

// Whether injected events reach the desktop (macOS: the accessibility permission; X11: the
// display can be reached and has the XTest extension).
bool mm_ax_is_trusted(void);
// Where the pointer is now; (0, 0) when unknown.
void mm_mouse_location(double* x, double* y);

void mm_mouse_move(double x, double y);
void mm_mouse_down(int32_t button, double x, double y);
void mm_mouse_up(int32_t button, double x, double y);
void mm_mouse_drag(int32_t button, double x, double y);
// Move, press, 10 ms, release.
void mm_mouse_click(int32_t button, double x, double y);
// Two clicks 30 ms apart, each pressed for 10 ms; seen as one double click.
void mm_mouse_dblclick(int32_t button, double x, double y);
// Pixel deltas; a positive dy scrolls up, a positive dx scrolls left.
void mm_mouse_scroll(int32_t dx, int32_t dy);

void mm_key_event(uint16_t code, bool down, uint64_t flags);
// Types the characters in `units` (UTF-16) independently of the keyboard layout.
void mm_key_unicode(const uint16_t* units, int32_t count);
// Key-up for every modifier key; presses nothing.
void mm_release_modifiers(void);

#ifdef __cplusplus
}
#endif
