// AppKit for the check: GNUstep's headers, which the check puts on the include path, and the
// declarations of the newer AppKit our files use that GNUstep does not have (see ../README.md).
#pragma once
#include_next <AppKit/AppKit.h>
#include <AppKit/NSModernAPI.h>
