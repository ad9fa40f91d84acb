// Umbrella of the CoreMedia declarations (see ../README.md).
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CMBlockBuffer.h>
#include <CoreMedia/CMFormatDescription.h>
#include <CoreMedia/CMSampleBuffer.h>
#include <CoreMedia/CMSync.h>
#include <CoreMedia/CMTime.h>
