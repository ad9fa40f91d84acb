// CMTime: a rational time (value / timescale) with validity flags.
#pragma once
#include <CoreFoundation/CFBase.h>

MM_SDK_BEGIN

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef int64_t CMTimeEpoch;
typedef uint32_t CMTimeFlags;
enum { kCMTimeFlags_Valid = 1u << 0 };

typedef struct {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;

typedef uint32_t CMTimeRoundingMethod;
enum { kCMTimeRoundingMethod_RoundTowardNegativeInfinity = 6 };

extern const CMTime kCMTimeInvalid;

CMTime CMTimeMake(int64_t value, int32_t timescale);
CMTime CMTimeConvertScale(CMTime time, int32_t newTimescale, CMTimeRoundingMethod method);

#define CMTIME_IS_VALID(time) ((Boolean)(((time).flags & kCMTimeFlags_Valid) != 0))

MM_SDK_END
