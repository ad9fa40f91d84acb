// The audit log: an append-only local file, one line per security-relevant event.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/proto/session_env.h"

namespace agent {

using proto::kAuditUnavailable;
// Feed lines when writing to the log starts failing and when it works again.
inline constexpr const char* kAuditDownFeed = "Журнал аудита недоступен: действия специалиста отклоняются";
inline constexpr const char* kAuditBackFeed = "Журнал аудита снова записывается";

// Sink of audit lines; write() gets one whole line (with its line feed), must not throw, and
// may be called from several threads at once (each line stays whole). It answers whether the
// whole line reached the log: work the log must record is refused when it did not.
class AuditWriter {
 public:
  virtual ~AuditWriter() = default;
  virtual bool write(std::string_view line) = 0;
  // The log file's path; empty when there is no file.
  virtual std::string path() const { return {}; }
};

// Accepts and discards everything: auditing is off when no log file could be opened, and
// nothing is refused for it (the program runs without a log then).
class DiscardWriter final : public AuditWriter {
 public:
  bool write(std::string_view) override { return true; }
};

// ~/Library/Logs/VelmarSupport/session.log, or the same under $TMPDIR (or /tmp) when the home
// directory is unknown.
std::string AuditLogPath();
std::string tempAuditLogPath();

// Opens the first usable candidate (home, then temporary directory) for appending with mode
// 0600 in a 0700 folder; never fails (a DiscardWriter is the last resort).
std::unique_ptr<AuditWriter> OpenAuditLog();

// Opens one candidate; nullptr when its folder or file cannot be made. `noFollow` refuses a
// symbolic link in place of the file (for shared temporary directories).
std::unique_ptr<AuditWriter> openAuditFile(const std::string& path, bool noFollow);

// "2006-01-02 15:04:05 | message\n" in local time, with control characters of the message
// turned into spaces so that one call is always exactly one line.
std::string formatAuditLine(std::string_view message);

}  // namespace agent
