// How the feed tells the user what became of the operator's work: the second line of an
// announced command (done, refused, cancelled, failed, with the reason in plain Russian), and
// the lines of what has no announcement of its own (clipboard writes, paste, a spell of remote
// input, control taken and released). All the wording is here, in one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/proto/msg.h"

namespace agent {

// What was announced, and so how its end is worded.
enum class Work {
  kExec,           // subject: the command's title as the feed showed it
  kDownload,       // subject: the file's name
  kUpload,         // subject: the file's name (a direct path)
  kDesktopUpload,  // subject: the name asked for; done names the one it was saved under
  kLargeUpload,    // subject: the source's name
  kClipboardGet,
  kClipboardSet,
  kSysinfo,
  kScreenshot,
};

enum class Ending { kDone, kRefused, kCancelled, kFailed };

struct OutcomeLine {
  Ending ending = Ending::kDone;
  std::string text;    // the feed's line
  std::string detail;  // the technical line of the detailed feed (the answer's own error)
};

// What the handler knows beyond the answer.
struct OutcomeFacts {
  // The control lock refuses the operator now: a stop it caused is a refusal, not a cancel.
  bool lockedOut = false;
  // For a download: the whole file's size (the answer's `size`).
  int64_t size = -1;
};

// The line for `answer`, the reply to work of kind `work` about `subject`.
OutcomeLine outcomeLine(Work work, std::string_view subject, const proto::Msg& answer, const OutcomeFacts& facts = {});

// A failure's reason as the user reads it: the common system errors in Russian ("файл не
// найден", "нет прав доступа", "это папка, а не файл", "недостаточно места на диске", …), a
// Russian text of ours as it is, anything else "системная ошибка".
std::string plainReason(std::string_view error);

// "512 байт", "3,4 КБ", "1,2 МБ", "2,0 ГБ".
std::string sizeText(int64_t bytes);

// Lines of what the operator did that is told once and has no answer to wait for.
inline constexpr const char* kPasteLine = "Специалист вставил текст через буфер обмена (прежний текст в буфере заменён)";
inline constexpr const char* kRemoteInputLine = "Специалист управляет мышью и клавиатурой";
// Control taken ("Специалист взял управление: Иван") or released.
std::string controlLine(bool locked, std::string_view holder);

// Remote input comes in spells: the first input after kInputSpellGap of none is announced.
inline constexpr base::Duration kInputSpellGap = std::chrono::seconds(30);
class InputSpell {
 public:
  // Notes input at `now`; true when it begins a spell.
  bool begins(base::TimePoint now) EXCLUDES(mu_);
  // The next input begins a spell (a new connection, control changed hands).
  void reset() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::optional<base::TimePoint> last_ GUARDED_BY(mu_);
};

// Who holds control as last told, so a lock repeated with a new epoch is not told again.
class ControlNotice {
 public:
  // The line to add for this state, or nothing when it was told already.
  std::optional<std::string> change(bool locked, const std::string& holder) EXCLUDES(mu_);
  // Forgotten silently (the relay connection or every operator is gone: told otherwise).
  void reset() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  bool locked_ GUARDED_BY(mu_) = false;
  std::string holder_ GUARDED_BY(mu_);
};

}  // namespace agent
