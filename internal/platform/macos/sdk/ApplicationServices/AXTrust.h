// Accessibility trust with options: the prompt that sends the user to the settings.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

MM_SDK_BEGIN

// With kAXTrustedCheckOptionPrompt set to true, an untrusted process gets the system's prompt.
Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);
extern const CFStringRef kAXTrustedCheckOptionPrompt;

MM_SDK_END
