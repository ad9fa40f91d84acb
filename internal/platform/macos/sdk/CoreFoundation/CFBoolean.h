// CFBoolean: the two boxed truth values.
#pragma once
#include <CoreFoundation/CFBase.h>

MM_SDK_BEGIN

typedef const struct __CFBoolean* CFBooleanRef;
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;

MM_SDK_END
