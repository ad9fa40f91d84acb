#include "internal/agent/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/text.h"

namespace agent {
namespace {

constexpr const char* kLogDir = "VelmarSupport";
constexpr const char* kLogFile = "session.log";

class FileWriter final : public AuditWriter {
 public:
  explicit FileWriter(base::UniqueFd fd) : fd_(std::move(fd)) {}
  // One write per line, unbuffered; a failed write is ignored (the program goes on). The lock
  // keeps a line whole when a short write needs a second call.
  void write(std::string_view line) override {
    std::lock_guard g(mu_);
    while (!line.empty()) {
      ssize_t n = ::write(fd_.get(), line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  base::UniqueFd fd_;
};

// mkdir -p with mode 0700 for the folders it creates.
bool makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (dir.has_parent_path() && dir.parent_path() != dir && !makeDirs(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::string tempAuditLogPath() {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path dir = (tmp && *tmp) ? tmp : "/tmp";
  return (dir / kLogDir / kLogFile).string();
}

std::string AuditLogPath() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return tempAuditLogPath();
  return (std::filesystem::path(home) / "Library" / "Logs" / kLogDir / kLogFile).string();
}

std::unique_ptr<AuditWriter> openAuditFile(const std::string& path, bool noFollow) {
  std::filesystem::path p(path);
  if (!makeDirs(p.parent_path())) return nullptr;
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  base::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return nullptr;
  // An older file with wider permissions is narrowed, on the descriptor we hold.
  if (::fchmod(fd.get(), 0600) != 0) return nullptr;
  return std::make_unique<FileWriter>(std::move(fd));
}

std::unique_ptr<AuditWriter> OpenAuditLog() {
  const std::string temp = tempAuditLogPath();
  const std::string first = AuditLogPath();
  if (auto w = openAuditFile(first, first == temp)) return w;
  if (auto w = openAuditFile(temp, true)) return w;
  return std::make_unique<DiscardWriter>();
}

std::string formatAuditLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} | ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += base::sanitizeLine(message);
  line += '\n';
  return line;
}

}  // namespace agent
