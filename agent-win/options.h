// The command line: two text options, in the usual single- or double-dash syntax.
#pragma once

#include <string>
#include <vector>

namespace agentwin {

struct Options {
  std::string elevateCode;
  std::string elevateSecret;
};

struct ParseResult {
  enum Outcome { kRun, kHelp, kBad } outcome = kRun;
  Options options;
  std::string error;  // for kBad
};

// args excludes the program name. "-name value", "-name=value", "--name ..." are accepted;
// parsing stops at "--" or the first argument that is not an option. "-psn_…", which the
// macOS launcher adds at some launches, is skipped.
ParseResult parseOptions(const std::vector<std::string>& args);
std::string usage(const std::string& program);

}  // namespace agentwin
