// The native side of the clipboard: who offers it now. The text itself goes through the
// system's tools (internal/input/clipboard.h), whose argument lists are portable code.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The current owner of the clipboard into *owner (X11: the CLIPBOARD selection's window);
// false when it cannot be told or the platform has no such notion (macOS).
bool mm_clipboard_owner(uint64_t* owner);

#ifdef __cplusplus
}
#endif
