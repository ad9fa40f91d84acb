// Mach ports as CoreFoundation objects (an event tap is one), and their run-loop sources.
#pragma once
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFRunLoop.h>

MM_SDK_BEGIN

typedef struct __CFMachPort* CFMachPortRef;

CFRunLoopSourceRef CFMachPortCreateRunLoopSource(CFAllocatorRef allocator, CFMachPortRef port, CFIndex order);

MM_SDK_END
