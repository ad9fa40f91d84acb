// The installation steps of each system: macOS's tools and their arguments against a stand-in
// runner, the tool runner itself, and where the program runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/updater/internal.h"

namespace updater {
namespace {

using Argv = std::vector<std::string>;

// Records every tool run and answers from a script: the tool named `fails` fails.
struct FakeTools {
  std::vector<Argv> ran;
  std::string fails;
  ToolRunner runner() {
    return [this](const base::Ctx&, const Argv& argv) {
      ran.push_back(argv);
      const bool failing = !fails.empty() && argv[0] + " " + argv[1] == fails;
      return ToolResult{.ok = !failing, .failure = failing ? "exit status 1" : "", .output = failing ? "no" : ""};
    };
  }
};

TEST(MacosOps, UnpacksWithDitto) {
  FakeTools tools;
  const PlatformOps ops = macosOps(tools.runner(), "TEAM1");
  EXPECT_TRUE(ops.unpack(base::Context::background(), "/w/update.zip", "/w/unpacked"));
  EXPECT_EQ(tools.ran, (std::vector<Argv>{{"/usr/bin/ditto", "-xk", "/w/update.zip", "/w/unpacked"}}));
  tools.fails = "/usr/bin/ditto -xk";
  auto st = ops.unpack(base::Context::background(), "/w/update.zip", "/w/unpacked");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 1 (no)");
}

TEST(MacosOps, VerifiesSignatureTeamAndGatekeeperInOrder) {
  const Argv deep = {"/usr/bin/codesign", "--verify", "--deep", "--strict", "/w/A.app"};
  const Argv team = {"/usr/bin/codesign", "--verify",
                     "-R=anchor apple generic and certificate leaf[subject.OU] = \"TEAM1\"", "/w/A.app"};
  const Argv gatekeeper = {"/usr/sbin/spctl", "--assess", "--type", "execute", "/w/A.app"};
  struct Case {
    const char* name;
    std::string fails;
    size_t ran;  // tools run before the check stopped
    std::string err;
  };
  const Case kCases[] = {
      {"all pass", "", 3, ""},
      // Both codesign runs start alike; the first failure stops the rest.
      {"signature", "/usr/bin/codesign --verify", 1,
       "подпись обновления не прошла проверку codesign: exit status 1 (no)"},
      {"gatekeeper", "/usr/sbin/spctl --assess", 3,
       "обновление не прошло проверку Gatekeeper (spctl): exit status 1 (no)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    tools.fails = c.fails;
    auto st = macosOps(tools.runner(), "TEAM1").verifyBundle(base::Context::background(), "/w/A.app");
    EXPECT_EQ(st ? "" : st.error().text(), c.err);
    const std::vector<Argv> all = {deep, team, gatekeeper};
    EXPECT_EQ(tools.ran, std::vector<Argv>(all.begin(), all.begin() + static_cast<long>(c.ran)));
  }
  // Only the team requirement fails.
  ToolRunner teamFails = [&](const base::Ctx&, const Argv& argv) {
    return argv == team ? ToolResult{.ok = false, .failure = "exit status 3", .output = "other team"}
                        : ToolResult{.ok = true, .failure = "", .output = ""};
  };
  auto st = macosOps(teamFails, "TEAM1").verifyBundle(base::Context::background(), "/w/A.app");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "подпись обновления не принадлежит команде TEAM1: exit status 3 (other team)");
}

TEST(PlatformOps, LaunchLines) {
  EXPECT_EQ(macosOps().launchLine, "/usr/bin/open -n \"$APP\"");
  EXPECT_EQ(linuxOps().launchLine, "\"$APP/Contents/MacOS/support-agent\" </dev/null >/dev/null 2>&1 &");
}

TEST(RunTool, OutcomesAndOutput) {
  struct Case {
    const char* name;
    Argv argv;
    bool ok;
    std::string failure, output;
  };
  const Case kCases[] = {
      {"success, both streams in order, trimmed", {"/bin/sh", "-c", "echo ' out'; echo err >&2; echo"}, true, "",
       "out\nerr"},
      {"exit status", {"/bin/sh", "-c", "echo refused >&2; exit 3"}, false, "exit status 3", "refused"},
      {"signal", {"/bin/sh", "-c", "kill -TERM $$"}, false, "signal: Terminated", ""},
      {"missing", {"/nonexistent/ditto"}, false, "запуск /nonexistent/ditto: No such file or directory", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = runTool(base::Context::background(), c.argv);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(r.output, c.output);
  }
  // An ended context is the reason, whatever the killed tool's status says.
  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(50));
  const ToolResult r = runTool(ctx, {"/bin/sleep", "30"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failure, base::kDeadlineExceeded);
}

TEST(ExecutablePath, AbsoluteAndThisProgram) {
  EXPECT_EQ(absoluteFrom("/Applications/A.app/Contents/MacOS/a", "/cwd"), "/Applications/A.app/Contents/MacOS/a");
  EXPECT_EQ(absoluteFrom("./bin/a", "/cwd"), "/cwd/bin/a");
  EXPECT_EQ(absoluteFrom("bin/a", "/cwd"), "/cwd/bin/a");
  auto path = executablePath();
  ASSERT_TRUE(path) << path.error().text();
#ifdef __linux__
  EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe").string());
#else
  // No /proc to ask: at least this test program, by an absolute path.
  EXPECT_TRUE(path->starts_with('/')) << *path;
  EXPECT_EQ(std::filesystem::path(*path).filename(), "updater_test");
#endif
}

}  // namespace
}  // namespace updater
