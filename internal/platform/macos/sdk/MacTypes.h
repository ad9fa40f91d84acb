// The scalar types of the system's MacTypes.h that the media frameworks use.
#pragma once
#include <stdint.h>

typedef int32_t OSStatus;
typedef uint32_t FourCharCode;
typedef FourCharCode OSType;
enum { noErr = 0 };
