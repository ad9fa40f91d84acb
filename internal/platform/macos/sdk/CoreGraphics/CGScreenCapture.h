// The screen-recording permission (macOS 10.15 and later).
#pragma once
#include <CoreGraphics/CGBase.h>

MM_SDK_BEGIN

// Whether the process may record the screen; never prompts.
bool CGPreflightScreenCaptureAccess(void);
// Asks the user where the question has not been answered yet; true when access is granted.
bool CGRequestScreenCaptureAccess(void);

MM_SDK_END
