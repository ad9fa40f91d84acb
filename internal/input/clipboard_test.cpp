#include "internal/input/clipboard.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/base/test_support.h"
#include "internal/base/text.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

// Stand-in tools: shell scripts, run with the file of the test's scratch directory as $1.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "clipboard_test.XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string file(const char* name) const { return (dir / name).string(); }
  std::string read(const char* name) const {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

using base::testsupport::alive;

ClipboardTools tools(const std::string& read, const std::string& write, const std::string& arg = "") {
  ClipboardTools t;
  t.readName = "reader";
  t.readArgv = {"/bin/sh", "-c", read, "sh", arg};
  t.writeName = "writer";
  t.writeArgv = {"/bin/sh", "-c", write, "sh", arg};
  t.deadline = 300ms;
  return t;
}

// The macOS tools encode text by the locale; a program started from Finder has none.
TEST(Clipboard, TheToolsGetAUTF8Locale) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* name;
    Env env;
    Env want;  // the changes
  } cases[] = {
      {"started from Finder: nothing set", {}, {{"LC_CTYPE", "en_US.UTF-8"}, {"LANG", "en_US.UTF-8"}}},
      {"a UTF-8 language", {{"LANG", "ru_RU.UTF-8"}}, {{"LC_CTYPE", "ru_RU.UTF-8"}}},
      {"a legacy encoding keeps its language", {{"LANG", "ru_RU.KOI8-R"}}, {{"LC_CTYPE", "ru_RU.UTF-8"}}},
      {"the terminal's bare UTF-8", {{"LC_CTYPE", "UTF-8"}}, {{"LANG", "en_US.UTF-8"}}},
      {"C", {{"LANG", "C"}, {"LC_CTYPE", "C"}}, {{"LC_CTYPE", "en_US.UTF-8"}}},
      {"LC_ALL in UTF-8 decides", {{"LC_ALL", "de_DE.utf8"}}, {}},
      {"LC_ALL otherwise overrides the rest", {{"LC_ALL", "fr_FR.ISO8859-1"}, {"LANG", "ru_RU.UTF-8"}},
       {{"LC_ALL", "fr_FR.UTF-8"}, {"LC_CTYPE", "fr_FR.UTF-8"}}},
      {"all fine", {{"LANG", "ru_RU.UTF-8"}, {"LC_CTYPE", "ru_RU.UTF-8"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env got;
    for (const auto& v : utf8LocaleChanges([&](const char* n) -> std::optional<std::string> {
           auto it = c.env.find(n);
           return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
         })) {
      got[v.name] = v.value.value_or("(unset)");
    }
    EXPECT_EQ(got, c.want);
  }

  // The macOS tools run with those changes: a stand-in prints what it got.
  ClipboardTools t = macosClipboardTools();
  ASSERT_EQ(t.env.mode, base::Environment::Mode::inheritWith);
  t.readArgv = {"/bin/sh", "-c", "printf '%s|%s' \"$LANG\" \"$LC_CTYPE$LC_ALL\""};
  auto out = getClipboardText(t);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_NE(base::lowerText(*out).find("utf"), std::string::npos) << *out;
  EXPECT_NE(out->find('|'), 0u) << "LANG is set";
}

TEST(Clipboard, CutOnACharacterBoundary) {
  EXPECT_EQ(cutClipboardText(std::string(300000, 'a')).size(), 262144u);
  EXPECT_EQ(cutClipboardText(std::string(262144, 'a')).size(), 262144u);
  // The 262145th byte is the middle of "Ж": the letter goes.
  std::string s = "a";
  while (s.size() < 300000) s += "Ж";
  auto cut = cutClipboardText(s);
  EXPECT_EQ(cut.size(), 262143u);
  EXPECT_TRUE(base::validUTF8(cut));
  EXPECT_EQ(cutClipboardText("Привет"), "Привет");
}

TEST(Clipboard, ReadsTheToolsOutputCutToTheCap) {
  auto t = tools("printf 'Привет, мир'", "");
  EXPECT_EQ(getClipboardText(t).value(), "Привет, мир");
  // Far more than the cap: drained to the end (the tool is not blocked), cut on a boundary.
  t = tools("i=0; while [ $i -lt 400 ]; do printf 'ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ%01000d' 0;"
            " i=$((i+1)); done; exit 0",
            "");
  auto text = getClipboardText(t);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_LE(text->size(), 262144u);
  EXPECT_GT(text->size(), 262140u);
  EXPECT_TRUE(base::validUTF8(*text));
}

TEST(Clipboard, ReadFailures) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  } cases[] = {
      {"with a message", "echo 'Error: no display' >&2; printf 'partial'; exit 3",
       "reader: код завершения 3 (Error: no display)"},
      {"silent", "exit 4", "reader: код завершения 4"},
      {"multi-line message", "printf 'one\\ntwo\\n' >&2; exit 1", "reader: код завершения 1 (one two)"},
      {"killed by a signal", "kill -TERM $$", "reader: завершён сигналом 15"},
      {"hangs", "echo waiting >&2; exec sleep 30", "reader: превышено время ожидания (300 мс) (waiting)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = getClipboardText(tools(c.script, ""));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().text(), c.want);
  }
  ClipboardTools missing = tools("", "");
  missing.readArgv = {"/nonexistent/xclip"};
  auto text = getClipboardText(missing);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "reader: запуск /nonexistent/xclip: No such file or directory");
}

TEST(Clipboard, NoTextIsAnEmptyClipboard) {
  auto t = tools("echo 'Error: target UTF8_STRING not available' >&2; exit 1", "");
  t.noTextMarker = "not available";
  EXPECT_EQ(getClipboardText(t).value(), "");
  t.noTextMarker = "";
  EXPECT_FALSE(getClipboardText(t));
}

TEST(Clipboard, WritesTheTextToTheToolsInput) {
  Scratch s;
  auto t = tools("", "cat > \"$1\"", s.file("got"));
  ASSERT_TRUE(setClipboardText(t, "Привет, мир"));
  EXPECT_EQ(s.read("got"), "Привет, мир");
  ASSERT_TRUE(setClipboardText(t, ""));
  EXPECT_EQ(s.read("got"), "");
  std::string big = "a";
  while (big.size() < 300000) big += "Ж";
  ASSERT_TRUE(setClipboardText(t, big));
  EXPECT_EQ(s.read("got"), big.substr(0, 262143));
}

TEST(Clipboard, WriteFailures) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  } cases[] = {
      {"with output", "cat >/dev/null; echo 'Error: no display'; exit 1", "writer: код завершения 1 (Error: no display)"},
      {"silent", "exit 2", "writer: код завершения 2"},
      // Leaves at once without reading: the unread input must not kill us with SIGPIPE.
      {"does not read", "echo nope >&2; exit 5", "writer: код завершения 5 (nope)"},
      {"hangs", "exec sleep 30", "writer: превышено время ожидания (300 мс)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = setClipboardText(tools("", c.script), std::string(1 << 20, 'x'));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
  }
  ClipboardTools missing = tools("", "");
  missing.writeArgv = {"/nonexistent/xclip"};
  auto st = setClipboardText(missing, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "writer: запуск /nonexistent/xclip: No such file or directory");
}

// Like xclip: the tool reads its input, forks a process that keeps serving (with our output
// still open) and exits. The call returns on the tool's exit, and the server survives it.
TEST(Clipboard, AServerTheToolLeavesBehindSurvivesAndDoesNotHoldUsUp) {
  Scratch s;
  auto t = tools("", "cat > \"$1\"; sleep 30 & echo $! > \"$1.pid\"; echo started", s.file("got"));
  t.deadline = 5s;  // were the call to wait for the output to close, it would end in this error
  auto st = setClipboardText(t, "текст");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(s.read("got"), "текст");
  const pid_t server = std::atoi(s.read("got.pid").c_str());
  ASSERT_GT(server, 0);
  EXPECT_TRUE(alive(server)) << "the server was killed";
#ifdef __linux__
  // Its output is no pipe of ours: it cannot hold one open nor die writing to it.
  std::error_code ec;
  const auto out = std::filesystem::read_symlink("/proc/" + std::to_string(server) + "/fd/1", ec).string();
  EXPECT_EQ(out.rfind("/memfd:", 0), 0u) << out;
#endif
  ::kill(server, SIGKILL);
}

// The write returns once the clipboard's owner has changed, which the tool's server may do
// a little after the tool exited; an owner that never changes is an error, an unknown one is not.
TEST(Clipboard, AWriteWaitsForTheNewOwner) {
  std::atomic<int> asked{0};
  auto t = tools("", "cat >/dev/null");
  t.owner = [&]() -> std::optional<uint64_t> { return ++asked < 5 ? 7 : 8; };
  EXPECT_TRUE(setClipboardText(t, "x"));
  EXPECT_EQ(asked.load(), 5);

  t.owner = []() -> std::optional<uint64_t> { return 7; };
  auto st = setClipboardText(t, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "writer: новый текст так и не появился в буфере обмена");

  t.owner = []() -> std::optional<uint64_t> { return std::nullopt; };
  EXPECT_TRUE(setClipboardText(t, "x"));
}

TEST(Clipboard, AHangingWriterIsKilledWithItsGroup) {
  Scratch s;
  auto t = tools("", "sleep 30 & echo $! > \"$1\"; wait", s.file("pid"));
  ASSERT_FALSE(setClipboardText(t, "x"));
  const pid_t child = std::atoi(s.read("pid").c_str());
  ASSERT_GT(child, 0);
  // Polls: the child is reaped by the writer on its own schedule.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (alive(child) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(alive(child));
}

}  // namespace
}  // namespace agent
