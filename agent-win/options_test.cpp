#include "agent-win/options.h"

#include <gtest/gtest.h>

namespace agentwin {
namespace {

TEST(Options, Parse) {
  using O = ParseResult::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string code, secret;
  } cases[] = {
      {{}, O::kRun, "", ""},
      {{"-elevate-code", "123456", "--elevate-secret=s"}, O::kRun, "123456", "s"},
      {{"--elevate-code=", "-elevate-secret", "a b"}, O::kRun, "", "a b"},
      {{"-psn_0_12345", "-elevate-code=1"}, O::kRun, "1", ""},
      {{"-elevate-code=1", "positional", "-elevate-secret=x"}, O::kRun, "1", ""},  // parsing stops
      {{"--", "-elevate-code=1"}, O::kRun, "", ""},
      {{"-h"}, O::kHelp, "", ""},
      {{"--help"}, O::kHelp, "", ""},
      {{"-help=1"}, O::kHelp, "", ""},
      {{"-elevate-code"}, O::kBad, "", ""},
      {{"-unknown"}, O::kBad, "", ""},
      {{"---elevate-code=1"}, O::kBad, "", ""},
      {{"-=x"}, O::kBad, "", ""},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    auto r = parseOptions(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == O::kRun) {
      EXPECT_EQ(r.options.elevateCode, c.code);
      EXPECT_EQ(r.options.elevateSecret, c.secret);
    } else if (c.outcome == O::kBad) {
      EXPECT_FALSE(r.error.empty());
    }
  }
  EXPECT_NE(usage("support-agent").find("-elevate-secret string"), std::string::npos);
}

}  // namespace
}  // namespace agentwin
