// The active displays and their pixel sizes.
#pragma once
#include <CoreGraphics/CGDirectDisplay.h>

MM_SDK_BEGIN

CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* activeDisplays, uint32_t* displayCount);
size_t CGDisplayPixelsWide(CGDirectDisplayID display);
size_t CGDisplayPixelsHigh(CGDirectDisplayID display);
boolean_t CGDisplayIsMain(CGDirectDisplayID display);

MM_SDK_END
