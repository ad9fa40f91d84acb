// Encoding images into data (JPEG and the other formats ImageIO writes).
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CGImage.h>

MM_SDK_BEGIN

typedef struct CGImageDestination* CGImageDestinationRef;

// A CFNumber from 0.0 (most compression) to 1.0 (lossless where the format allows).
extern const CFStringRef kCGImageDestinationLossyCompressionQuality;

CGImageDestinationRef CGImageDestinationCreateWithData(CFMutableDataRef data, CFStringRef type, size_t count,
                                                       CFDictionaryRef options);
void CGImageDestinationAddImage(CGImageDestinationRef idst, CGImageRef image, CFDictionaryRef properties);
bool CGImageDestinationFinalize(CGImageDestinationRef idst);

MM_SDK_END
