// CMSampleBuffer: one captured picture (an image buffer) or one compressed frame (a block buffer
// with its format description), with per-sample attachments.
#pragma once
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFString.h>
#include <CoreMedia/CMBlockBuffer.h>
#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMTime.h>
#include <CoreVideo/CVPixelBuffer.h>

MM_SDK_BEGIN

typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;

Boolean CMSampleBufferIsValid(CMSampleBufferRef sbuf);
Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf);
CVImageBufferRef CMSampleBufferGetImageBuffer(CMSampleBufferRef sbuf);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf);
// One dictionary per sample; null when there are none and createIfNecessary is false.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf, Boolean createIfNecessary);

// Present (true) on a sample that other samples depend on being decoded first: not a key frame.
extern const CFStringRef kCMSampleAttachmentKey_NotSync;

MM_SDK_END
