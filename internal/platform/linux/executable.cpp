// The running program's path on Linux: the link /proc/self/exe.
#include "internal/platform/api/executable.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool mm_executable_path(char* buf, size_t size) {
  if (size == 0) return false;
  const ssize_t n = ::readlink("/proc/self/exe", buf, size - 1);
  if (n < 0) {
    std::snprintf(buf, size, "/proc/self/exe: %s", std::strerror(errno));
    return false;
  }
  if (static_cast<size_t>(n) >= size - 1) {
    std::snprintf(buf, size, "/proc/self/exe: путь слишком длинный");
    return false;
  }
  buf[n] = '\0';
  return true;
}
