// The host clock.
#pragma once
#include <CoreMedia/CMTime.h>

MM_SDK_BEGIN

typedef struct OpaqueCMClock* CMClockRef;

CMClockRef CMClockGetHostTimeClock(void);
CMTime CMClockGetTime(CMClockRef clock);

MM_SDK_END
