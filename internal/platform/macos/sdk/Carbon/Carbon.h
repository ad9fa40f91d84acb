// Umbrella of the Carbon declarations (see ../README.md): the text input sources and key
// translation of HIToolbox and CarbonCore, for reading the current keyboard layout.
#pragma once
#include <Carbon/Events.h>
#include <Carbon/TextInputSources.h>
#include <Carbon/UnicodeUtilities.h>
#include <CoreFoundation/CoreFoundation.h>
