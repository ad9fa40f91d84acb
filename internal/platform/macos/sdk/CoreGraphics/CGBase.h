// CoreGraphics' scalar types.
#pragma once
#include <CoreFoundation/CFBase.h>

MM_SDK_BEGIN

// 64-bit systems only: CGFloat is a double (GNUstep's Foundation declares the same type).
typedef double CGFloat;
#define CGFLOAT_DEFINED 1
#define CGFLOAT_IS_DOUBLE 1

typedef int32_t CGError;
enum { kCGErrorSuccess = 0, kCGErrorFailure = 1000 };

// From the Mach headers: an int used as a truth value.
typedef int boolean_t;

MM_SDK_END
