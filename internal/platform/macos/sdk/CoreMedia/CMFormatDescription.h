// Format descriptions: an H.264 stream's parameter sets and the size of its NAL unit lengths.
#pragma once
#include <MacTypes.h>
#include <CoreFoundation/CFBase.h>

MM_SDK_BEGIN

typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef FourCharCode CMVideoCodecType;
enum { kCMVideoCodecType_H264 = 'avc1' };

// With a null pointer and size only the count and the length size are read.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMFormatDescriptionRef videoDesc,
                                                           size_t parameterSetIndex,
                                                           const uint8_t** parameterSetPointerOut,
                                                           size_t* parameterSetSizeOut,
                                                           size_t* parameterSetCountOut,
                                                           int* NALUnitHeaderLengthOut);

MM_SDK_END
