// Displays.
#pragma once
#include <CoreGraphics/CGGeometry.h>

MM_SDK_BEGIN

typedef uint32_t CGDirectDisplayID;

CGDirectDisplayID CGMainDisplayID(void);
CGRect CGDisplayBounds(CGDirectDisplayID display);
CGError CGAssociateMouseAndMouseCursorPosition(boolean_t connected);

MM_SDK_END
