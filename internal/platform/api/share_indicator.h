// The frame that tells the user the screen is being watched: a thin coloured line along the
// edges of every captured display, above every window, letting every click through to what is
// below, and left out of our own capture where the system allows it. Implemented by
// platform/linux/share_indicator.cpp (override-redirect X windows with an empty input shape)
// or platform/macos/share_indicator.mm. Any thread; calls are serialised inside.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Shows the frame (again, after the display changed); does nothing where there is no display.
void mm_share_indicator_show(void);
// Takes it away; nothing when it is not shown.
void mm_share_indicator_hide(void);

#ifdef __cplusplus
}
#endif
