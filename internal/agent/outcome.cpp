#include "internal/agent/outcome.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/agent/commands.h"
#include "internal/base/text.h"
#include "internal/transfer/upload.h"

namespace agent {

namespace {

// One kind of work's lines; "{}" is the subject. A reason follows as " — reason".
struct Wording {
  Work work;
  const char* done;
  const char* refused;
  const char* cancelled;
  const char* failed;
};

constexpr Wording kWordings[] = {
    {Work::kExec, "Команда выполнена: {}", "Команда отклонена: {}", "Команда остановлена: {}",
     "Команда не выполнена: {}"},
    {Work::kDownload, "Файл передан специалисту: {}", "Передача файла специалисту отклонена: {}",
     "Передача файла специалисту остановлена: {}", "Файл не передан специалисту: {}"},
    {Work::kUpload, "Файл получен: {}", "Получение файла отклонено: {}", "Получение файла прервано: {}",
     "Файл не получен: {}"},
    {Work::kDesktopUpload, "Файл сохранён на Рабочий стол: {}", "Передача файла на Рабочий стол отклонена: {}",
     "Передача файла на Рабочий стол прервана: {}", "Файл не сохранён на Рабочий стол: {}"},
    {Work::kLargeUpload, "Выгрузка завершена: {}", "Выгрузка отклонена: {}", "Выгрузка остановлена: {}",
     "Выгрузка не удалась: {}"},
    {Work::kClipboardGet, "Текст из буфера обмена передан специалисту", "Чтение буфера обмена отклонено",
     "Чтение буфера обмена отменено", "Буфер обмена не прочитан"},
    {Work::kClipboardSet, "Специалист записал текст в буфер обмена", "Запись в буфер обмена отклонена",
     "Запись в буфер обмена отменена", "Текст в буфер обмена не записан"},
    {Work::kSysinfo, "Сведения о компьютере переданы специалисту", "Запрос сведений о компьютере отклонён",
     "Запрос сведений о компьютере отменён", "Сведения о компьютере не переданы"},
    {Work::kScreenshot, "Снимок экрана передан специалисту", "Снимок экрана отклонён", "Снимок экрана отменён",
     "Снимок экрана не сделан"},
};

constexpr const char* kLockedReason = "управление у другого специалиста";
constexpr const char* kAccessClosedReason = "доступ закрыт пользователем";

// The system's errors the user may meet, by errno; matched by the system's own text, which
// ends the error texts our modules make (errnoError, filesystem errors).
constexpr std::pair<int, const char*> kErrnoReasons[] = {
    {ENOENT, "файл не найден"},
    {EACCES, "нет прав доступа"},
    {EPERM, "нет прав доступа"},
    {EISDIR, "это папка, а не файл"},
    {ENOTDIR, "в пути к файлу есть файл вместо папки"},
    {ENOSPC, "недостаточно места на диске"},
    {EDQUOT, "недостаточно места на диске"},
    {EROFS, "диск доступен только для чтения"},
    {ENAMETOOLONG, "слишком длинное имя файла"},
    {EEXIST, "файл уже существует"},
    {ELOOP, "слишком много символических ссылок"},
    {EBUSY, "файл занят"},
    {ETXTBSY, "файл занят"},
    {EMFILE, "открыто слишком много файлов"},
    {ENFILE, "открыто слишком много файлов"},
    {EFBIG, "файл слишком большой"},
    {EIO, "ошибка чтения или записи диска"},
    {ENOMEM, "недостаточно памяти"},
    {ETIMEDOUT, "превышено время ожидания"},
    {ECONNREFUSED, "соединение отклонено"},
    {EHOSTUNREACH, "сервер недоступен"},
    {ENETUNREACH, "сеть недоступна"},
};

// The system's texts, read once: strerror's buffer is not for sharing between threads.
const std::vector<std::pair<std::string, const char*>>& errnoTexts() {
  static const auto texts = [] {
    std::vector<std::pair<std::string, const char*>> out;
    for (auto [code, reason] : kErrnoReasons) out.emplace_back(std::strerror(code), reason);
    return out;
  }();
  return texts;
}

bool hasCyrillic(std::string_view s) {
  // Cyrillic letters are U+0400..U+04FF: lead bytes 0xD0..0xD3.
  for (unsigned char c : s) {
    if (c >= 0xD0 && c <= 0xD3) return true;
  }
  return false;
}

const Wording& wordingOf(Work w) {
  for (const auto& x : kWordings) {
    if (x.work == w) return x;
  }
  return kWordings[0];
}

std::string baseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string plainReason(std::string_view error) {
  for (const auto& [text, reason] : errnoTexts()) {
    if (!text.empty() && error.ends_with(text)) return reason;
  }
  if (hasCyrillic(error)) return std::string(error);
  return "системная ошибка";
}

std::string sizeText(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} байт", bytes);
  static constexpr const char* kUnits[] = {"КБ", "МБ", "ГБ", "ТБ"};
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  std::string n = fmt::format("{:.1f}", v);
  if (auto dot = n.find('.'); dot != std::string::npos) n[dot] = ',';  // the Russian decimal comma
  return n + " " + kUnits[unit];
}

OutcomeLine outcomeLine(Work work, std::string_view subject, const proto::Msg& a, const OutcomeFacts& facts) {
  const Wording& w = wordingOf(work);
  OutcomeLine line;
  std::string reason;
  std::string shownSubject(subject);
  if (a.ok) {
    line.ending = Ending::kDone;
    if (work == Work::kDesktopUpload) {
      // The name it was saved under: another than asked for when that one was taken.
      if (auto* saved = a.info.if_contains("savedPath"); saved && saved->is_string()) {
        shownSubject = baseName(std::string_view(saved->as_string()));
        line.detail = "upload: " + std::string(saved->as_string());
      }
    }
  } else if (a.error.starts_with("CONTROL_LOCKED")) {
    line.ending = Ending::kRefused;
    reason = kLockedReason;
  } else if (a.error == kCommandAccessClosed) {
    line.ending = Ending::kCancelled;
    reason = kAccessClosedReason;
  } else if (a.error == transfer::kWriteAfterClose) {
    line.ending = Ending::kRefused;
    reason = kAccessClosedReason;
  } else if (a.error == kCommandCancelled || a.error == transfer::kUploadInterrupted) {
    // A lock ends the work as a cancel does: which one it was, the lock tells now.
    line.ending = facts.lockedOut ? Ending::kRefused : Ending::kCancelled;
    if (facts.lockedOut) reason = kLockedReason;
  } else if (a.exitCode == 0) {
    // The user's own switch (answered with exitCode 0): its text is the reason.
    line.ending = Ending::kRefused;
    reason = a.error;
  } else if (a.error.empty()) {
    line.ending = Ending::kFailed;
    reason = a.exitCode > 0 ? fmt::format("код завершения {}", a.exitCode) : "процесс остановлен сигналом";
  } else {
    line.ending = Ending::kFailed;
    reason = plainReason(a.error);
  }
  const char* format = line.ending == Ending::kDone      ? w.done
                       : line.ending == Ending::kRefused ? w.refused
                       : line.ending == Ending::kCancelled ? w.cancelled
                                                           : w.failed;
  line.text = fmt::format(fmt::runtime(format), shownSubject);
  if (line.ending == Ending::kDone && work == Work::kDownload && facts.size >= 0) {
    line.text += " (" + sizeText(facts.size) + ")";
  }
  if (!reason.empty()) line.text += " — " + reason;
  // An error may quote a path of any length.
  if (line.detail.empty() && !a.error.empty()) line.detail = base::boundText(a.error);
  return line;
}

std::string controlLine(bool locked, std::string_view holder) {
  if (locked) {
    return holder.empty() ? "Управление передано одному специалисту" : "Специалист взял управление: " + std::string(holder);
  }
  return holder.empty() ? "Управление снова доступно всем специалистам"
                        : "Специалист отпустил управление: " + std::string(holder);
}

bool InputSpell::begins(base::TimePoint now) {
  base::MutexLock g(mu_);
  const bool first = !last_ || now - *last_ >= kInputSpellGap;
  last_ = now;
  return first;
}

void InputSpell::reset() {
  base::MutexLock g(mu_);
  last_.reset();
}

std::optional<std::string> ControlNotice::change(bool locked, const std::string& holder) {
  base::MutexLock g(mu_);
  if (locked == locked_ && (!locked || holder == holder_)) return std::nullopt;
  // Released: named after the one who had it.
  std::string line = controlLine(locked, locked ? holder : holder_);
  locked_ = locked;
  holder_ = locked ? holder : std::string();
  return line;
}

void ControlNotice::reset() {
  base::MutexLock g(mu_);
  locked_ = false;
  holder_.clear();
}

}  // namespace agent
