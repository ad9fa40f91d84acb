// Native side of the self-update: only what the system alone can tell. Every decision of the
// installation (the system tools and their arguments, the detached start) is portable code in
// internal/updater. Implemented by platform/linux/updater_tools.cpp and
// platform/macos/updater_tools.cpp.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The path of the running program as the system reports it (possibly relative to the working
// directory), terminated, into buf. False when it cannot be told or does not fit in size − 1
// bytes; buf then holds the reason instead (terminated).
bool mm_executable_path(char* buf, size_t size);

#ifdef __cplusplus
}
#endif
