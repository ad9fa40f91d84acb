// Umbrella of the CoreVideo declarations (see ../README.md).
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CVPixelBuffer.h>
