#include "internal/agent/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"

namespace agent {
namespace {

constexpr const char* kLogDir = "VelmarSupport";
constexpr const char* kLogFile = "session.log";

// mkdir -p with mode 0700 for the folders it creates.
bool makeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (dir.has_parent_path() && dir.parent_path() != dir && !makeDirs(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Opens the log file for appending, owner-only; an older file with wider permissions is
// narrowed on the descriptor we hold.
base::UniqueFd openLogFile(const std::string& path, bool noFollow) {
  if (!makeDirs(std::filesystem::path(path).parent_path())) return {};
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
  base::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd || ::fchmod(fd.get(), 0600) != 0) return {};
  return fd;
}

class FileWriter final : public AuditWriter {
 public:
  FileWriter(base::UniqueFd fd, std::string path, bool noFollow)
      : path_(std::move(path)), noFollow_(noFollow), fd_(std::move(fd)) {}

  // One write per line, unbuffered. The lock keeps a line whole when a short write needs a
  // second call, and keeps another line from landing behind a partial one before it is cut.
  bool write(std::string_view line) override {
    base::MutexLock g(mu_);
    return ready() && append(line);
  }

  std::string path() const override { return path_; }

 private:
  bool append(std::string_view line) REQUIRES(mu_) {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return false;
    const off_t before = st.st_size;
    while (!line.empty()) {
      ssize_t n = ::write(fd_.get(), line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The file never keeps a broken line; if even the cut fails, the next write retries it.
        if (::ftruncate(fd_.get(), before) != 0) cutTo_ = before;
        return false;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Whether fd_ is the file at path_ and has no broken line at its end; a removed or replaced
  // file is opened again (folder included), so the log recovers by itself.
  bool ready() REQUIRES(mu_) {
    struct stat held, named;
    const bool same = fd_ && ::fstat(fd_.get(), &held) == 0 && held.st_nlink > 0 &&
                      (noFollow_ ? ::lstat(path_.c_str(), &named) : ::stat(path_.c_str(), &named)) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (!same) {
      fd_ = openLogFile(path_, noFollow_);
      cutTo_ = -1;
      if (!fd_) return false;
      reopened_ = true;
    } else if (cutTo_ >= 0) {
      if (::ftruncate(fd_.get(), cutTo_) != 0) return false;
      cutTo_ = -1;
    }
    // The new file tells its reader why the lines before are not in it.
    if (reopened_ && !append(formatAuditLine("журнал аудита открыт заново: прежний файл удалён или заменён"))) {
      return false;
    }
    reopened_ = false;
    return true;
  }

  const std::string path_;
  const bool noFollow_;
  base::Mutex mu_;
  base::UniqueFd fd_ GUARDED_BY(mu_);  // invalid while the file cannot be opened
  off_t cutTo_ GUARDED_BY(mu_) = -1;   // a cut back that failed: the size the file must have
  bool reopened_ GUARDED_BY(mu_) = false;  // a new file whose first line is not written yet
};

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
  base::UniqueFd fd = openLogFile(path, noFollow);
  if (!fd) return nullptr;
  return std::make_unique<FileWriter>(std::move(fd), path, noFollow);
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
