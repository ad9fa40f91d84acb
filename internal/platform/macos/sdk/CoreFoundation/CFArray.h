// CFArray: an ordered, immutable list (toll-free bridged to NSArray).
#pragma once
#include <CoreFoundation/CFBase.h>

MM_SDK_BEGIN

typedef const struct __CFArray* CFArrayRef;

CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

MM_SDK_END
