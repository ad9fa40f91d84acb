// Colour spaces.
#pragma once
#include <CoreGraphics/CGBase.h>

MM_SDK_BEGIN

typedef struct CGColorSpace* CGColorSpaceRef;

CGColorSpaceRef CGColorSpaceCreateDeviceRGB(void);
void CGColorSpaceRelease(CGColorSpaceRef space);

MM_SDK_END
