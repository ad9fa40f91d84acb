// CGImage and the layout of its pixels. The two layout enumerations are distinct types, as in
// the SDK: combining them takes a conversion to CGBitmapInfo (C++20 rejects mixing enum types).
#pragma once
#include <CoreGraphics/CGBase.h>

MM_SDK_BEGIN

typedef struct CGImage* CGImageRef;

typedef enum CGImageAlphaInfo : uint32_t {
  kCGImageAlphaNone = 0,
  kCGImageAlphaPremultipliedLast = 1,
  kCGImageAlphaPremultipliedFirst = 2,
  kCGImageAlphaLast = 3,
  kCGImageAlphaFirst = 4,
  kCGImageAlphaNoneSkipLast = 5,
  kCGImageAlphaNoneSkipFirst = 6,
  kCGImageAlphaOnly = 7,
} CGImageAlphaInfo;

typedef enum CGImageByteOrderInfo : uint32_t {
  kCGImageByteOrderMask = 0x7000,
  kCGImageByteOrderDefault = 0 << 12,
  kCGImageByteOrder16Little = 1 << 12,
  kCGImageByteOrder32Little = 2 << 12,
  kCGImageByteOrder16Big = 3 << 12,
  kCGImageByteOrder32Big = 4 << 12,
} CGImageByteOrderInfo;

// An option set: a plain integer type with its own (unnamed) enumeration of constants.
typedef uint32_t CGBitmapInfo;
enum : uint32_t {
  kCGBitmapAlphaInfoMask = 0x1F,
  kCGBitmapFloatInfoMask = 0xF00,
  kCGBitmapFloatComponents = 1 << 8,
  kCGBitmapByteOrderMask = kCGImageByteOrderMask,
  kCGBitmapByteOrderDefault = kCGImageByteOrderDefault,
  kCGBitmapByteOrder16Little = kCGImageByteOrder16Little,
  kCGBitmapByteOrder32Little = kCGImageByteOrder32Little,
  kCGBitmapByteOrder16Big = kCGImageByteOrder16Big,
  kCGBitmapByteOrder32Big = kCGImageByteOrder32Big,
};

size_t CGImageGetWidth(CGImageRef image);
size_t CGImageGetHeight(CGImageRef image);
void CGImageRelease(CGImageRef image);

MM_SDK_END
