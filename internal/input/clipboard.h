// The clipboard as text, through the system's command-line tools (pbpaste/pbcopy on macOS,
// xclip on X11), each run under a short deadline. Text is capped in both directions and always
// cut on a UTF-8 character boundary.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/process.h"
#include "internal/base/result.h"

namespace agent {

// Largest clipboard (and typed or pasted) text, in bytes.
inline constexpr size_t kClipboardTextCap = 262144;
// The reader keeps the cap plus room for one more UTF-8 character, so the cut can find the
// character boundary at the cap.
inline constexpr size_t kClipboardReadLimit = kClipboardTextCap + 4;
inline constexpr base::Duration kClipboardDeadline = std::chrono::seconds(2);

// At most kClipboardTextCap bytes, never ending inside a character.
std::string_view cutClipboardText(std::string_view s);

// How the clipboard tools are run. Errors read "<name>: <what happened>[ (<tool's message>)]".
struct ClipboardTools {
  std::string readName;
  std::vector<std::string> readArgv;  // prints the clipboard's text on standard output
  std::string writeName;
  std::vector<std::string> writeArgv;  // takes the new text on standard input
  // A failed read whose error output contains this means only "no text on the clipboard"
  // (xclip fails when nobody offers text); empty = no such case.
  std::string noTextMarker;
  base::Duration deadline = kClipboardDeadline;
  // The tools' environment (both of them).
  base::Environment env = {};
  // Who offers the clipboard now (nothing when that cannot be told). With it, a write returns
  // only once the offer has changed hands: a tool whose server takes the clipboard after the
  // tool itself has exited (xclip) would otherwise leave a short moment in which the old text is
  // still pasted.
  std::function<std::optional<uint64_t>()> owner;
};

// What makes a child's text encoding UTF-8 whatever ours is, keeping the language: LANG set
// when missing (a program started from Finder has none, and pbcopy and pbpaste then read and
// write a legacy encoding that turns Cyrillic into question marks), LC_CTYPE and a set LC_ALL
// changed where they do not name UTF-8. `lookup` reads our environment (none: not set).
std::vector<base::EnvVar> utf8LocaleChanges(const std::function<std::optional<std::string>(const char*)>& lookup);

// xclip on the CLIPBOARD selection as UTF-8 text, watching the selection's owner; pbcopy and
// pbpaste on macOS, with a UTF-8 locale.
ClipboardTools linuxClipboardTools();
ClipboardTools macosClipboardTools();
// The tools of the machine the agent runs on.
const ClipboardTools& systemClipboardTools();

base::Result<std::string> getClipboardText(const ClipboardTools& tools);
// Returns once the tool has taken the text; a tool that leaves a process behind to serve the
// clipboard (xclip) keeps serving it.
base::Status setClipboardText(const ClipboardTools& tools, std::string_view text);

// With the system's tools: the defaults of the agent's clipboard seams.
base::Result<std::string> getClipboardTextNative();
base::Status setClipboardTextNative(const std::string& text);

}  // namespace agent
