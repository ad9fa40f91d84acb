// Umbrella of the ImageIO declarations (see ../README.md).
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <ImageIO/CGImageDestination.h>
