// The physical keyboard's type, as key translation wants it.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

MM_SDK_BEGIN

UInt8 LMGetKbdType(void);

MM_SDK_END
