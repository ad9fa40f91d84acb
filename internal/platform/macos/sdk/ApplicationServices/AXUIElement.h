// Accessibility: whether this process may control the computer.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

MM_SDK_BEGIN

Boolean AXIsProcessTrusted(void);

MM_SDK_END
