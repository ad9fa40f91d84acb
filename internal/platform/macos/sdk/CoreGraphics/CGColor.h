// CGColor: a colour as Core Graphics takes it (layers' colours).
#pragma once
#include <CoreGraphics/CGBase.h>

MM_SDK_BEGIN

typedef struct CGColor* CGColorRef;

MM_SDK_END
