// The running program's path on macOS, from dyld.
#include "internal/platform/api/executable.h"

#include <mach-o/dyld.h>

#include <cstdint>
#include <cstdio>

bool mm_executable_path(char* buf, size_t size) {
  if (size == 0) return false;
  uint32_t n = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  if (_NSGetExecutablePath(buf, &n) != 0) {
    std::snprintf(buf, size, "_NSGetExecutablePath");
    return false;
  }
  return true;
}
