// The command line: two text options, in the usual single- or double-dash syntax.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace agentwin {

struct Options {
  std::string elevateCode;
  std::string elevateSecret;
};

struct ParseResult {
  enum Outcome { kRun, kHelp, kBad } outcome = kRun;
  Options options;  // for kBad, what was read before the fault
  std::string error;  // for kBad
  // Indices into args of the elevation options' arguments, names and values, in order.
  std::vector<size_t> elevationArgs;
};

// args excludes the program name. "-name value", "-name=value", "--name ..." are accepted;
// parsing stops at "--" or the first argument that is not an option. "-psn_…", which the
// macOS launcher adds at some launches, is skipped.
ParseResult parseOptions(const std::vector<std::string>& args);
std::string usage(const std::string& program);

// Removes the arguments at `hidden` (indices into argv, ascending) from the process's command
// line as others see it (/proc/<pid>/cmdline, ps): the argument strings themselves are
// overwritten, the kept ones moved together. argv[0 .. the returned count) are the kept
// arguments afterwards, followed by a null pointer.
int hideArguments(int argc, char** argv, const std::vector<size_t>& hidden);

// The program's first step: parses argv, remembers the elevation values as known secrets
// and removes them from the visible command line, before anything could show them.
ParseResult readCommandLine(int argc, char** argv);

}  // namespace agentwin
