#include "agent-win/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/secrets.h"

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

TEST(Options, ElevationArgumentsAreNamedAndTheirValuesKeptOutOfErrors) {
  auto r = parseOptions({"-psn_0_1", "-elevate-code", "123456", "--elevate-secret=s", "x", "-elevate-code=2"});
  EXPECT_EQ(r.elevationArgs, (std::vector<size_t>{1, 2, 3}));
  r = parseOptions({"-elevate-secret=kept", "---elevate-code=Typo5ecret"});
  EXPECT_EQ(r.outcome, ParseResult::kBad);
  EXPECT_EQ(r.options.elevateSecret, "kept");  // still remembered as a secret before the error is shown
  EXPECT_EQ(r.error.find("Typo5ecret"), std::string::npos) << r.error;
}

// The argument strings as exec lays them out: one block, each string after the previous one.
struct ArgBlock {
  explicit ArgBlock(const std::vector<std::string>& args) {
    for (const auto& a : args) block.append(a).push_back('\0');
    size_t at = 0;
    for (const auto& a : args) {
      argv.push_back(block.data() + at);
      at += a.size() + 1;
    }
    argv.push_back(nullptr);
  }
  std::string block;
  std::vector<char*> argv;
};

TEST(Options, HideArgumentsRewritesTheBlock) {
  struct Case {
    std::vector<std::string> args;
    std::vector<size_t> hidden;
    std::vector<std::string> kept;
  } cases[] = {
      {{"prog", "-elevate-code", "123456", "--elevate-secret=s3", "rest"}, {1, 2, 3}, {"prog", "rest"}},
      {{"prog", "-elevate-secret=last"}, {1}, {"prog"}},
      {{"prog", "a"}, {}, {"prog", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ArgBlock b(c.args);
    const size_t size = b.block.size();
    const int n = hideArguments(static_cast<int>(c.args.size()), b.argv.data(), c.hidden);
    ASSERT_EQ(n, static_cast<int>(c.kept.size()));
    std::string want;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(b.argv[i], c.kept[i]);
      want.append(c.kept[i]).push_back('\0');
    }
    EXPECT_EQ(b.argv[n], nullptr);
    want.resize(size, '\0');  // the rest of the block blanked, its size unchanged
    EXPECT_EQ(b.block, want);
  }
  // Strings that are not one block any more are blanked where they are.
  std::string a = "prog", secret = "--elevate-secret=x1", rest = "rest";
  std::vector<char*> argv = {a.data(), secret.data(), rest.data(), nullptr};
  ASSERT_EQ(hideArguments(3, argv.data(), {1}), 2);
  EXPECT_EQ(secret, std::string(secret.size(), '\0'));
  EXPECT_EQ(std::string(argv[1]), "rest");
}

// What another process reads of the program's command line after its first step: the real
// kernel view, from a child that starts the way the program does.
TEST(Options, ElevationValuesLeaveTheVisibleCommandLine) {
  if (!std::filesystem::exists("/proc/self/cmdline")) GTEST_SKIP() << "no /proc on this system";
  base::Process p;
  ASSERT_TRUE(p.start({COMMAND_LINE_PROBE, "-elevate-code", "740213", "--elevate-secret=Pr0be-Secret", "tail"}));
  std::string out, err;
  auto st = p.run([&](std::string_view b) { out += b; }, [&](std::string_view b) { err += b; });
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(st->code, 0) << err;
  EXPECT_EQ(out.find("740213"), std::string::npos);
  EXPECT_EQ(out.find("Pr0be-Secret"), std::string::npos);
  EXPECT_EQ(out.find("elevate"), std::string::npos);
  // The kept arguments stay readable, in order; the rest of the block is blank.
  std::vector<std::string> shown;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\0', at);
    if (end == std::string::npos) end = out.size();
    if (end > at) shown.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(shown, (std::vector<std::string>{COMMAND_LINE_PROBE, "tail"}));
}

}  // namespace
}  // namespace agentwin
