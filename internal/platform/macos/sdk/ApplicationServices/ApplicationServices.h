// Umbrella of the ApplicationServices declarations (see ../README.md): CoreGraphics and the
// accessibility calls of HIServices.
#pragma once
#include <ApplicationServices/AXUIElement.h>
#include <ApplicationServices/AXTrust.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
