// The compression session's properties and the encoder options the source sets when it creates the session.
#pragma once
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFString.h>

MM_SDK_BEGIN

extern const CFStringRef kVTCompressionPropertyKey_RealTime;               // CFBoolean
extern const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering;   // CFBoolean
extern const CFStringRef kVTCompressionPropertyKey_ProfileLevel;           // one of the levels below
extern const CFStringRef kVTCompressionPropertyKey_AverageBitRate;         // CFNumber, bits per second
extern const CFStringRef kVTCompressionPropertyKey_DataRateLimits;         // CFArray: bytes, seconds, ...
extern const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate;      // CFNumber
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameInterval;    // CFNumber, frames
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration;  // CFNumber, seconds

extern const CFStringRef kVTProfileLevel_H264_Baseline_AutoLevel;

// An encoder option at session creation (macOS 11.3 and later): rate control for low latency.
extern const CFStringRef kVTVideoEncoderSpecification_EnableLowLatencyRateControl
    API_AVAILABLE(macos(11.3));

MM_SDK_END
