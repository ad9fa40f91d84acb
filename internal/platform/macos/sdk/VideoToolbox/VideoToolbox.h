// Umbrella of the VideoToolbox declarations (see ../README.md).
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <VideoToolbox/VTCompressionProperties.h>
#include <VideoToolbox/VTCompressionSession.h>
