#include "internal/transfer/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/path.h"
#include "internal/base/text.h"

namespace transfer {

namespace {

constexpr const char* kNoFreeName = "не удалось подобрать свободное имя файла на Рабочем столе";
constexpr const char* kIncomplete = "файл получен не полностью: в нём есть пропущенные части";

base::Error sysError(const std::string& what) { return base::errnoError(what.c_str()); }

// Go's filepath.Dir for the paths we meet: "a" → ".", "/a" → "/", "x/y/" → "x/y".
std::string parentDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  auto dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

// Writes all of data at offset.
base::Status pwriteAll(int fd, std::string_view data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(sysError("write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// Opens, writes data at offset and closes; a failed close is an error too (the data may be lost).
base::Status writeAt(const std::string& path, int flags, std::string_view data, int64_t offset) {
  base::UniqueFd fd(::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644));
  if (!fd) return base::fail(sysError("open " + path));
  if (auto st = pwriteAll(fd.get(), data, offset, path); !st) return st;
  if (::close(fd.release()) != 0) return base::fail(sysError("close " + path));
  return {};
}

// An empty hidden part file (mode 0600) in dir.
base::Result<std::string> createPartFile(const std::string& dir) {
  std::string tmpl = joinPath(dir, ".mm-upload-XXXXXX.part");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemps(buf.data(), 5, O_CLOEXEC);
  if (fd < 0) return base::fail(sysError("open " + tmpl));
  ::close(fd);
  return std::string(buf.data());
}


void discardPart(ActiveUpload& up) {
  base::MutexLock g(up.mu);
  if (!up.partPath.empty()) ::unlink(up.partPath.c_str());
  up.partPath.clear();
}

}  // namespace

int renameNoReplace(const char* from, const char* to) {
#ifdef __APPLE__
  if (::renamex_np(from, to, RENAME_EXCL) == 0) return 0;
  if (errno != ENOTSUP) return -1;
#else
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
#endif
  // A file system without the atomic form: link() refuses an existing name as well.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// ---- byte ranges

void ByteRanges::add(int64_t offset, int64_t length) {
  if (length <= 0) return;
  int64_t start = offset, end = offset + length;
  auto it = runs_.upper_bound(start);
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      runs_.erase(prev);
    }
  }
  while (it != runs_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = runs_.erase(it);
  }
  runs_[start] = end;
}

bool ByteRanges::complete(int64_t end) const {
  if (runs_.empty()) return end == 0;
  return runs_.size() == 1 && runs_.begin()->first == 0 && runs_.begin()->second >= end;
}

// ---- names and places

base::Result<std::string> desktopFileName(std::string_view path) {
  std::string rest(path.substr(std::min(path.size(), kDesktopPrefix.size())));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string name(base::baseName(rest));
  // A name with an invisible format character (a right-to-left override, a zero-width space)
  // reads differently in the feed than it is on disk.
  if (name == "." || name == ".." || name == "/" || base::hasInvisibleFormat(name))
    return base::fail("некорректное имя файла для Рабочего стола");
  return name;
}

std::string parseXdgDesktopDir(std::string_view text, std::string_view home) {
  // Lines of the form XDG_DESKTOP_DIR="$HOME/Path" or XDG_DESKTOP_DIR="/Path" (the file's own
  // rules); anything else is skipped. Backslash takes the next character literally.
  std::string result;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    auto skipBlanks = [&] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skipBlanks();
    if (!line.starts_with("XDG_DESKTOP_DIR")) continue;
    line.remove_prefix(15);
    skipBlanks();
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    skipBlanks();
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);

    bool relative = false;
    if (line.starts_with("$HOME")) {
      line.remove_prefix(5);
      relative = true;
      if (!line.empty() && line.front() == '/') {
        line.remove_prefix(1);
      } else if (line.empty() || line.front() != '"') {
        continue;  // "$HOMEsomething"
      }
    } else if (line.empty() || line.front() != '/') {
      continue;  // neither $HOME nor an absolute path
    }

    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') {
        closed = true;
        break;
      }
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    if (!closed) continue;
    std::string dir = relative ? joinPath(home, value) : value;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.find('\0') != std::string::npos) continue;
    result = std::move(dir);  // the last assignment wins, as when the file is sourced
  }
  return result;
}

base::Result<std::string> desktopDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::fail("не задана переменная окружения HOME");
#ifndef __APPLE__
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string file =
      joinPath(config && *config ? std::string(config) : joinPath(home, ".config"), "user-dirs.dirs");
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd) {
    std::string text(65536, '\0');
    ssize_t n = ::read(fd.get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (auto dir = parseXdgDesktopDir(text, home); !dir.empty()) return dir;
  }
#endif
  return joinPath(home, "Desktop");
}

base::Status makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return base::fail(sysError("mkdir " + dir));
  }
  std::string parent = parentDir(dir);
  if (parent != dir) {
    if (auto s = makeDirs(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};  // made meanwhile
    errno = e;
    return base::fail(sysError("mkdir " + dir));
  }
  return {};
}

base::Result<std::string> uniqueNonOverwritingPath(const std::string& dir, const std::string& name) {
  // lstat: a dangling symbolic link is a name that is taken, not a free one.
  auto taken = [](const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
  };
  std::string first = joinPath(dir, name);
  if (!taken(first)) return first;
  auto dot = name.rfind('.');
  std::string_view stem = std::string_view(name).substr(0, dot == std::string::npos ? name.size() : dot);
  std::string_view ext = dot == std::string::npos ? std::string_view{} : std::string_view(name).substr(dot);
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    std::string candidate = joinPath(dir, fmt::format("{} ({}){}", stem, n, ext));
    if (!taken(candidate)) return candidate;
  }
  return base::fail(kNoFreeName);
}

base::Result<std::string> moveToFreeName(const std::string& from, const std::string& dir,
                                         const std::string& name) {
  // Another process may take the chosen name before the move: then the next one is tried.
  for (int attempt = 0; attempt <= kMaxNameNumber; ++attempt) {
    auto to = uniqueNonOverwritingPath(dir, name);
    if (!to) return to;
    if (renameNoReplace(from.c_str(), to->c_str()) == 0) return to;
    if (errno != EEXIST) return base::fail(sysError("rename " + from + " " + *to));
  }
  return base::fail(kNoFreeName);
}

// ---- answers

proto::Msg fail(std::string text) {
  proto::Msg r;
  r.error = std::move(text);
  r.exitCode = -1;
  return r;
}

proto::Msg okAnswer() {
  proto::Msg r;
  r.ok = true;
  return r;
}

base::Result<uint64_t> freeSpace(const std::string& dir) {
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) return base::fail(sysError("statvfs " + dir));
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// ---- the command

// Room for one chunk, counted until it has been written, so chunks written at the same time
// cannot cross the reserve together.
class Uploads::SpaceClaim {
 public:
  SpaceClaim(Uploads& uploads, uint64_t bytes) : uploads_(uploads), bytes_(bytes) {
    uploads_.writing_ += bytes_;
  }
  ~SpaceClaim() { uploads_.writing_ -= bytes_; }
  SpaceClaim(const SpaceClaim&) = delete;
  SpaceClaim& operator=(const SpaceClaim&) = delete;

  // Empty when the volume keeps the reserve after every chunk being written.
  std::optional<std::string> refusal() const {
    const SpaceReserve& r = uploads_.reserve_;
    if (r.dir.empty() || bytes_ == 0) return std::nullopt;
    auto free = r.freeSpace ? r.freeSpace(r.dir) : freeSpace(r.dir);
    if (!free) return free.error().text();
    const uint64_t need = uploads_.writing_.load();
    if (*free < r.bytes || *free - r.bytes < need) return std::string(kNoSpace);
    return std::nullopt;
  }

 private:
  Uploads& uploads_;
  const uint64_t bytes_;
};

Uploads::Uploads(proto::SessionEnv env, DesktopDirFunc desktopDir, SpaceReserve reserve)
    : env_(std::move(env)), desktopDir_(std::move(desktopDir)), reserve_(std::move(reserve)) {}

proto::Msg Uploads::handle(const proto::Msg& m) {
  if (m.path.find('\0') != std::string::npos) return fail(kPathHasNul);
  if (m.offset < 0 || m.offset > INT64_MAX - static_cast<int64_t>(m.data.size())) return fail(kBadOffset);
  // Nothing is written on behalf of an operator once the user has closed access.
  const base::Ctx session = env_.sessionCtx();
  if (session->done()) return fail(kWriteAfterClose);
  // Checked before the part file is made or any byte written.
  SpaceClaim claim(*this, m.data.size());
  if (auto why = claim.refusal()) return fail(std::move(*why));
  if (m.path.starts_with(kDesktopPrefix)) return desktopUpload(m, session);

  int flags = O_CREAT | O_NONBLOCK;  // O_NONBLOCK: a FIFO without a reader must not hang the command
  if (m.offset == 0) {
    (void)makeDirs(parentDir(m.path));  // a failure shows up at the open
    flags |= O_TRUNC;
  }
  if (auto st = writeAt(m.path, flags, m.data, m.offset); !st) return fail(st.error().text());
  proto::Msg r = okAnswer();
  r.info["savedPath"] = m.path;
  return r;
}

proto::Msg Uploads::desktopUpload(const proto::Msg& m, const base::Ctx& session) {
  auto name = desktopFileName(m.path);
  if (!name) return fail(name.error().text());
  const std::string key = m.peerId + '\0' + m.path;

  std::shared_ptr<ActiveUpload> up, replaced;
  if (m.offset != 0) {
    base::MutexLock g(mu_);
    if (auto it = active_.find(key); it != active_.end()) up = it->second;
  } else {
    auto dir = desktopDir_ ? desktopDir_() : desktopDir();
    if (!dir) return fail(dir.error().wrap("не удалось определить Рабочий стол").text());
    if (auto st = makeDirs(*dir); !st) return fail(st.error().text());
    auto part = createPartFile(*dir);
    if (!part) return fail(part.error().text());
    up = std::make_shared<ActiveUpload>(std::move(*part), std::move(*dir), *name);
    base::MutexLock g(mu_);
    replaced = std::exchange(active_[key], up);
  }
  // A later chunk without its beginning would leave a file with a hole in front: refuse it.
  if (!up) return fail(kUploadInterrupted);
  if (replaced) discardPart(*replaced);  // offset 0 restarts an upload in progress

  base::Result<std::string> saved;
  {
    base::MutexLock lk(up->mu);
    if (up->partPath.empty()) return fail(kUploadInterrupted);
    if (session->done()) return fail(kWriteAfterClose);
    // O_NOFOLLOW: the part file is ours; a link put in its place is not followed.
    if (auto st = writeAt(up->partPath, O_NOFOLLOW, m.data, m.offset); !st) return fail(st.error().text());
    const int64_t end = m.offset + static_cast<int64_t>(m.data.size());
    up->written.add(m.offset, static_cast<int64_t>(m.data.size()));
    if (!m.final && m.data.size() >= kUploadChunk) return okAnswer();

    // Finishing: only a file written from its first byte to its last without a gap is saved;
    // otherwise the record stays so the missing chunks can still come.
    if (!up->written.complete(end)) return fail(kIncomplete);
    {
      // Under mu_: two uploads finishing at once never pick the same name.
      base::MutexLock g(mu_);
      if (auto it = active_.find(key); it != active_.end() && it->second == up) active_.erase(it);
      saved = moveToFreeName(up->partPath, up->targetDir, up->baseName);
    }
    if (!saved) ::unlink(up->partPath.c_str());
    up->partPath.clear();
  }
  if (!saved) return fail(saved.error().text());

  env_.audit("upload сохранён на Рабочий стол: " + *saved);
  proto::Msg r = okAnswer();
  r.info["savedPath"] = *saved;
  return r;
}

std::vector<std::string> Uploads::drop(std::string_view peer, std::string_view path) {
  const std::string prefix = std::string(peer) + '\0';
  std::vector<std::shared_ptr<ActiveUpload>> picked;
  {
    base::MutexLock g(mu_);
    for (auto it = active_.lower_bound(prefix); it != active_.end() && it->first.starts_with(prefix);) {
      if (!path.empty() && std::string_view(it->first).substr(prefix.size()) != path) {
        ++it;
        continue;
      }
      picked.push_back(std::move(it->second));
      it = active_.erase(it);
    }
  }
  std::vector<std::string> names;
  for (auto& up : picked) {
    discardPart(*up);
    names.push_back(up->baseName);
  }
  return names;
}

std::vector<std::string> Uploads::dropAll() {
  std::map<std::string, std::shared_ptr<ActiveUpload>> all;
  {
    base::MutexLock g(mu_);
    all.swap(active_);
  }
  // Each record's mu is taken after mu_ is released (lock order: record, then map).
  std::vector<std::string> names;
  for (auto& [key, up] : all) {
    discardPart(*up);
    names.push_back(up->baseName);
  }
  return names;
}

}  // namespace transfer
