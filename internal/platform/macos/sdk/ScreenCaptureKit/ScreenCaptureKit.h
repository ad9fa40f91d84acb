// Umbrella of the ScreenCaptureKit declarations (see ../README.md). Objective-C: it takes
// Foundation's classes (GNUstep's headers in the check).
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#import <ScreenCaptureKit/SCShareableContent.h>
#import <ScreenCaptureKit/SCStream.h>
