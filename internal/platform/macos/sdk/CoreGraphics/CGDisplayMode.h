// A display's current mode: its size in pixels (twice the points on a Retina display).
#pragma once
#include <CoreGraphics/CGDirectDisplay.h>

MM_SDK_BEGIN

typedef struct CGDisplayMode* CGDisplayModeRef;

// Null when the display has no mode to report; released with CGDisplayModeRelease.
CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode);
size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef mode);
void CGDisplayModeRelease(CGDisplayModeRef mode);

MM_SDK_END
