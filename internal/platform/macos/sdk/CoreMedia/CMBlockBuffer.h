// CMBlockBuffer: the bytes of a compressed sample, possibly in several pieces.
#pragma once
#include <MacTypes.h>
#include <CoreFoundation/CFBase.h>

MM_SDK_BEGIN

typedef struct OpaqueCMBlockBuffer* CMBlockBufferRef;

size_t CMBlockBufferGetDataLength(CMBlockBufferRef theBuffer);
// Copies the bytes into one contiguous destination, whatever pieces hold them.
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef theSourceBuffer, size_t offsetToData, size_t dataLength,
                                    void* destination);

MM_SDK_END
