#include "internal/input/clipboard.h"

#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/base/capped_buffer.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/text.h"
#include "internal/platform/api/clipboard.h"

namespace agent {
namespace {

// What a tool says on its error output, kept for the error text.
constexpr size_t kToolMessageLimit = 64 * 1024;
// After the deadline killed a reader, how long its output may still take to close.
constexpr base::Duration kReadKillGrace = std::chrono::milliseconds(200);

std::string deadlineText(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? fmt::format("превышено время ожидания ({} с)", ms / 1000)
                        : fmt::format("превышено время ожидания ({} мс)", ms);
}

std::string exitText(const base::ExitStatus& st) {
  return st.signal != 0 ? fmt::format("завершён сигналом {}", st.signal) : fmt::format("код завершения {}", st.code);
}

base::Error toolError(const std::string& name, const std::string& what, std::string_view message) {
  const std::string m = base::sanitizeLine(base::trimSpace(message));
  return m.empty() ? base::Error(name + ": " + what) : base::Error(fmt::format("{}: {} ({})", name, what, m));
}

struct ToolRun {
  base::Result<base::ExitStatus> status;
  bool timedOut = false;  // the deadline ended it (and killed its group)
};

ToolRun runTool(const std::vector<std::string>& argv, const base::StartOptions& options, base::Duration deadline,
                const base::Process::Sink& out, const base::Process::Sink& err, base::Duration grace) {
  // Not a structured binding: lambdas cannot capture those before C++20 in clang 14.
  auto timeout = base::Context::withTimeout(base::Context::background(), deadline);
  const base::Ctx& ctx = timeout.first;
  const base::CancelFunc& cancel = timeout.second;
  base::Process p;
  base::Result<base::ExitStatus> res = [&]() -> base::Result<base::ExitStatus> {
    if (auto st = p.start(argv, options, ctx); !st) return base::fail(st.error());
    return p.run(out, err, grace);
  }();
  const bool timedOut = ctx->done();
  cancel();
  return {std::move(res), timedOut};
}

}  // namespace

std::string_view cutClipboardText(std::string_view s) { return base::cutUTF8(s, kClipboardTextCap); }

base::Result<std::string> getClipboardText(const ClipboardTools& tools) {
  base::CappedBuffer out(kClipboardReadLimit);
  base::CappedBuffer err(kToolMessageLimit);
  auto [res, timedOut] = runTool(
      tools.readArgv, {.env = tools.env}, tools.deadline, [&](std::string_view b) { out.append(b); },
      [&](std::string_view b) { err.append(b); }, kReadKillGrace);
  if (timedOut) return base::fail(toolError(tools.readName, deadlineText(tools.deadline), err.view()));
  if (!res) return base::fail(toolError(tools.readName, res.error().text(), err.view()));
  if (res->code != 0 || res->signal != 0) {
    if (!tools.noTextMarker.empty() && res->signal == 0 && err.view().find(tools.noTextMarker) != std::string::npos) {
      return std::string();
    }
    return base::fail(toolError(tools.readName, exitText(*res), err.view()));
  }
  return std::string(cutClipboardText(out.view()));
}

base::Status setClipboardText(const ClipboardTools& tools, std::string_view text) {
  const base::TimePoint deadline = base::SteadyClock::now() + tools.deadline;
  const std::optional<uint64_t> before = tools.owner ? tools.owner() : std::nullopt;
  base::CappedBuffer out(kToolMessageLimit);
  auto sink = [&](std::string_view b) { out.append(b); };
  // Returns on the tool's exit: a clipboard owner it forks keeps its output for as long as it
  // serves the clipboard, and must survive us (its group is not killed once the tool is reaped).
  auto [res, timedOut] = runTool(
      tools.writeArgv,
      {.input = std::string(cutClipboardText(text)), .env = tools.env, .mergeOutput = true,
       .wait = base::WaitFor::exit},
      tools.deadline, sink, sink, base::kKillGrace);
  // Past the deadline the group is gone; what the tool said is not part of that error.
  if (timedOut) return base::fail(toolError(tools.writeName, deadlineText(tools.deadline), {}));
  if (!res) return base::fail(toolError(tools.writeName, res.error().text(), out.view()));
  if (res->code != 0 || res->signal != 0) return base::fail(toolError(tools.writeName, exitText(*res), out.view()));
  if (!before) return {};
  for (;;) {
    const auto now = tools.owner();
    if (!now || *now != *before) return {};
    if (base::SteadyClock::now() >= deadline) {
      return base::fail(tools.writeName + ": новый текст так и не появился в буфере обмена");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ClipboardTools linuxClipboardTools() {
  return {
      .readName = "xclip",
      .readArgv = {"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"},
      .writeName = "xclip",
      .writeArgv = {"/usr/bin/xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-i"},
      // "Error: target UTF8_STRING not available": nobody offers text
      .noTextMarker = "not available",
      .owner = []() -> std::optional<uint64_t> {
        uint64_t owner = 0;
        if (!mm_clipboard_owner(&owner)) return std::nullopt;
        return owner;
      },
  };
}

namespace {

bool namesUTF8(std::string_view locale) {
  const std::string l = base::lowerText(locale);
  return l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos;
}

// "ru_RU.KOI8-R" → "ru_RU.UTF-8"; no language (empty, C, POSIX, or the bare "UTF-8" a
// terminal sets) → "en_US.UTF-8".
std::string utf8Locale(std::string_view locale) {
  const std::string_view language = locale.substr(0, locale.find_first_of(".@"));
  if (language.empty() || language == "C" || language == "POSIX" || namesUTF8(language)) return "en_US.UTF-8";
  return std::string(language) + ".UTF-8";
}

}  // namespace

std::vector<base::EnvVar> utf8LocaleChanges(const std::function<std::optional<std::string>(const char*)>& lookup) {
  auto value = [&](const char* name) { return lookup(name).value_or(""); };
  const std::string all = value("LC_ALL"), ctype = value("LC_CTYPE"), lang = value("LANG");
  if (!all.empty() && namesUTF8(all)) return {};  // LC_ALL decides everything, and it is fine
  std::vector<base::EnvVar> changes;
  // The language a new locale keeps: the most specific one set.
  const std::string& from = !all.empty() ? all : !ctype.empty() ? ctype : lang;
  if (!all.empty()) changes.push_back({"LC_ALL", utf8Locale(from)});
  if (!namesUTF8(ctype)) changes.push_back({"LC_CTYPE", utf8Locale(from)});
  if (lang.empty()) changes.push_back({"LANG", utf8Locale(from)});
  return changes;
}

ClipboardTools macosClipboardTools() {
  ClipboardTools t;
  t.readName = "pbpaste";
  t.readArgv = {"/usr/bin/pbpaste"};
  t.writeName = "pbcopy";
  t.writeArgv = {"/usr/bin/pbcopy"};
  t.env = base::Environment::inheritWith(utf8LocaleChanges([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }));
  return t;
}

const ClipboardTools& systemClipboardTools() {
#ifdef __APPLE__
  static const ClipboardTools tools = macosClipboardTools();
#else
  static const ClipboardTools tools = linuxClipboardTools();
#endif
  return tools;
}

base::Result<std::string> getClipboardTextNative() { return getClipboardText(systemClipboardTools()); }
base::Status setClipboardTextNative(const std::string& text) { return setClipboardText(systemClipboardTools(), text); }

}  // namespace agent
