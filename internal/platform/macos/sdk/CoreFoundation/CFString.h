// CFString: the constant strings CFSTR("...") makes.
#pragma once
#include <CoreFoundation/CFBase.h>

MM_SDK_BEGIN

// What CFSTR expands to: a string constant that lives as long as the program.
CFStringRef __CFStringMakeConstantString(const char* cStr);
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")

MM_SDK_END
