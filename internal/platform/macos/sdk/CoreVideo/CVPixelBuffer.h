// Pixel buffers: the pictures the capture stream delivers and the encoder takes.
#pragma once
#include <MacTypes.h>
#include <CoreFoundation/CFBase.h>

MM_SDK_BEGIN

typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;

// Bi-planar 4:2:0 YCbCr, video range.
enum { kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = '420v' };

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef texture);
void CVPixelBufferRelease(CVPixelBufferRef texture);

MM_SDK_END
