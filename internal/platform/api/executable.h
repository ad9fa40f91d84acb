// Where the running program is: only the system can tell (the self-update replaces the bundle
// around it; "sysinfo" reports it). Every decision of the installation is portable code in
// internal/updater.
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
