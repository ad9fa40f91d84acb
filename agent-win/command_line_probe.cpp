// Test helper: reads its command line the way the program does at start, then writes what
// others see of it (Linux: /proc/self/cmdline, as the kernel gives it) to stdout.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "agent-win/options.h"

int main(int argc, char** argv) {
  agentwin::readCommandLine(argc, argv);
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  if (!f) return 3;
  const std::string shown((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  return 0;
}
