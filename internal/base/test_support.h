// What tests of every module share about the system they run on. Linux shows a process's
// descriptors, signal masks and pending signals in /proc and has a subreaper and setsid(1);
// macOS has none of these. A test that needs them is skipped elsewhere, saying what it needs,
// and always runs on Linux, so nothing it checks there is weakened.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

// In a test body: SKIP_UNLESS_LINUX("/proc");
#ifdef __linux__
#define SKIP_UNLESS_LINUX(what) static_cast<void>(0)
#else
#define SKIP_UNLESS_LINUX(what) GTEST_SKIP() << "needs " what ", which only Linux has"
#endif

namespace base::testsupport {

// Running, and not a zombie waiting to be reaped. Without /proc, only that it exists: a zombie
// counts as running there, so poll for "gone" rather than expect it at once.
inline bool alive(pid_t pid) {
#ifdef __linux__
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
#else
  return ::kill(pid, 0) == 0;
#endif
}

}  // namespace base::testsupport
