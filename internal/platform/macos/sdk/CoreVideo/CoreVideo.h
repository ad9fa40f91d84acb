// Umbrella of the CoreVideo declarations (see ../README.md). No native file uses CoreVideo yet:
// a file that does declares what it needs in a header of its own here and includes it below.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
