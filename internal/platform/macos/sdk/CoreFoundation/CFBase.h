// CoreFoundation's basic types, ownership calls and the helpers every declaration file uses.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define MM_SDK_BEGIN extern "C" {
#define MM_SDK_END }
#else
#define MM_SDK_BEGIN
#define MM_SDK_END
#endif

// The availability annotation of the SDK (os/availability.h): API_AVAILABLE(macos(12.3)).
#ifndef API_AVAILABLE
#define MM_SDK_AVAILABLE_macos(v) __attribute__((availability(macos, introduced = v)))
#define API_AVAILABLE(platform) MM_SDK_AVAILABLE_##platform
#endif

MM_SDK_BEGIN

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint16_t UniChar;
typedef unsigned long UniCharCount;
typedef signed long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFTypeID;
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const struct __CFString* CFStringRef;
typedef struct __CFString* CFMutableStringRef;

// A null allocator means the default one.
extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);

MM_SDK_END
