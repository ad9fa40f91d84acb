// The "large_upload" command: its steps, the source walk, progress and the collection folder.
// Packing is in zip_pack.cpp, the part uploads in s3_upload.cpp.
#include "internal/transfer/large_upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/base/path.h"

namespace transfer {

namespace {

constexpr const char* kNoSource = "не указан путь к файлу или папке (sourcePath)";
constexpr const char* kNoArchive = "не указан путь к архиву (sourcePath)";
constexpr const char* kNotFound = "файл или папка не найдены";

bool skippedFolder(std::string_view name) {
  const std::string lower = base::lowerText(name);
  return lower == "1cv8ftxt" || lower == "1cv8log";
}

base::Status walkDir(const base::Ctx& ctx, const std::string& full, const std::string& rel,
                     const WalkVisitor& visit) {
  // O_NOFOLLOW: a folder swapped for a link after its lstat is not entered.
  int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};  // unreadable: skipped
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return {};
  }
  // Names first, descriptor closed before descending: deep trees never pile up open folders.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());

  for (const auto& name : names) {
    if (auto e = ctx->err()) return base::fail(*e);
    std::string childFull = joinPath(full, name);
    std::string childRel = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat(childFull.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (skippedFolder(name)) continue;
      if (auto s = walkDir(ctx, childFull, childRel, visit); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (auto s = visit(childRel, childFull, st.st_size, st.st_mtime, st.st_mode); !s) return s;
    }
  }
  return {};
}

boost::json::array partsJson(const std::vector<UploadedPart>& parts) {
  boost::json::array a;
  for (const auto& p : parts) a.push_back(boost::json::object{{"part_number", p.partNumber}, {"etag", p.etag}});
  return a;
}


std::string errText(const std::optional<base::Error>& e) { return e ? e->text() : "<nil>"; }

// The copy fallback of a move: the target is created exclusively, the source stays until the
// copy is complete and closed.
base::Status copyFile(const std::string& from, const std::string& to) {
  std::optional<base::Error> copyErr, closeErr;
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return base::fail(base::errnoError(("open " + from).c_str()));
  // 0600 like the archive itself: it may hold the user's private data.
  base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return base::fail(base::errnoError(("open " + to).c_str()));
  std::vector<char> buf(kPackBuffer);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copyErr = base::errnoError(("read " + from).c_str());
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copyErr = base::errnoError(("write " + to).c_str());
        break;
      }
      off += w;
    }
    if (copyErr) break;
  }
  if (::close(out.release()) != 0) closeErr = base::errnoError(("close " + to).c_str());
  if (copyErr || closeErr) {
    ::unlink(to.c_str());  // a half copy is no use to anyone; the source is intact
    return base::fail(fmt::format("перенос в {}: {} {}", kDeleteFolder, errText(copyErr), errText(closeErr)));
  }
  return {};
}

std::string realDir(const std::string& dir) {
  char buf[PATH_MAX];
  return ::realpath(dir.c_str(), buf) ? std::string(buf) : std::string{};
}

}  // namespace

// ---- paths

std::string archiveStem(std::string_view source) {
  while (!source.empty() && (source.back() == '/' || source.back() == '\\')) source.remove_suffix(1);
  auto slash = source.rfind('/');
  std::string_view stem = slash == std::string_view::npos ? source : source.substr(slash + 1);
  if (stem.empty() || stem == "." || stem == "..") return "database";
  return std::string(stem);
}

std::string tempArchiveDir(const LargeUploadEnv& env) {
  if (!env.tmpDir.empty()) return env.tmpDir;
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

bool isOwnTempArchive(const std::string& path, const LargeUploadEnv& env) {
  std::string clean = base::cleanPath(path);
  std::string_view name = base::baseName(clean);
  if (!name.starts_with("mm-export-") || !name.ends_with(".zip")) return false;
  struct stat st;
  if (::lstat(clean.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  std::string parent = clean.substr(0, clean.size() - name.size());
  if (parent.empty()) parent = ".";
  std::string here = realDir(parent), tmp = realDir(tempArchiveDir(env));
  return !here.empty() && here == tmp;
}

// ---- the walk

base::Status walkSource(const base::Ctx& ctx, const std::string& root, const WalkVisitor& visit) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return base::fail(base::errnoError(("stat " + root).c_str()));
  if (!S_ISDIR(st.st_mode)) return visit("", root, st.st_size, st.st_mtime, st.st_mode);
  return walkDir(ctx, root, "", visit);
}

base::Result<int64_t> computeSourceTotalBytes(const std::string& path) {
  int64_t total = 0;
  auto st = walkSource(base::Context::background(), path,
                       [&](const std::string&, const std::string&, int64_t size, int64_t, uint32_t mode) {
                         if (S_ISREG(mode)) total += size;
                         return base::Status{};
                       });
  if (!st) return base::fail(st.error());
  return total;
}

// ---- progress

ProgressEmitter::ProgressEmitter(const LargeUploadEnv& env, std::string transferId, std::string phase,
                                 int64_t bytesTotal, int64_t partsTotal)
    : env_(env),
      transferId_(std::move(transferId)),
      phase_(std::move(phase)),
      bytesTotal_(bytesTotal),
      partsTotal_(partsTotal),
      start_(env.clock->now()) {}

void ProgressEmitter::offer(bool forced) {
  const base::TimePoint now = env_.clock->now();
  {
    base::MutexLock g(mu_);
    if (!forced && sentAny_ && now - last_ < kProgressEvery) return;
    last_ = now;
    sentAny_ = true;
  }
  proto::Msg m;
  m.type = "large_upload_progress";
  m.transferId = transferId_;
  m.phase = phase_;
  m.bytesDone = bytesDone();
  m.bytesTotal = bytesTotal_;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  m.speedBps = seconds < 0.1 ? 0 : static_cast<double>(m.bytesDone) / seconds;
  m.partsDone = partsDone_.load(std::memory_order_relaxed);
  m.partsTotal = partsTotal_;
  env_.send(m);
}

// ---- the collection folder

base::Result<std::string> moveToDesktopDeleteFolder(const std::string& rawPath, const LargeUploadEnv& env) {
  const std::string path(base::trimSpace(rawPath));
  if (path.empty()) return std::string{};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string{};
    return base::fail(base::errnoError(("stat " + path).c_str()));
  }
  auto desktop = env.desktopDir ? env.desktopDir() : desktopDir();
  if (!desktop) return base::fail(desktop.error());
  const std::string dir = joinPath(*desktop, kDeleteFolder);
  if (auto s = makeDirs(dir); !s) return base::fail(s.error());
  const std::string name(base::baseName(path));

  // Another process may take the chosen name before the move: then the next one is tried.
  for (int attempt = 0; attempt <= kMaxNameNumber; ++attempt) {
    auto to = uniqueNonOverwritingPath(dir, name);
    if (!to) return to;
    if (renameNoReplace(path.c_str(), to->c_str()) == 0) return to;
    if (errno == EEXIST) continue;
    // Across volumes (or any other refusal): copy, then remove the original.
    if (auto s = copyFile(path, *to); !s) return base::fail(s.error());
    ::unlink(path.c_str());
    return to;
  }
  return base::fail("не удалось подобрать свободное имя в папке «Удалить»");
}

// ---- the command

base::Result<boost::json::object> handleLargeUpload(const base::Ctx& ctx, const proto::Msg& m,
                                                    const LargeUploadEnv& env) {
  const std::string action = base::lowerText(base::trimSpace(m.action));
  std::string_view raw = base::trimSpace(m.sourcePath);
  if (raw.empty()) raw = base::trimSpace(m.path);
  // Cleaned once, so "/x/.." is the folder it names, for the feed as for the walk.
  const std::string source = raw.empty() ? std::string{} : base::cleanPath(raw);
  const std::string name(base::baseName(source));
  // What the feed and the log show of the paths: bounded like every text an operator sends.
  const std::string shown = base::boundText(source), shownName = base::boundText(name);
  const size_t nParts = m.presignedParts.size();

  struct stat st;
  auto examine = [&]() -> base::Result<bool> {  // true for a folder; fills st
    if (::stat(source.c_str(), &st) != 0) {
      return base::fail(base::errnoError(("stat " + source).c_str()).wrap(kNotFound));
    }
    return S_ISDIR(st.st_mode);
  };

  if (action.empty()) {
    if (source.empty()) return base::fail(kNoSource);
    env.feed("Выгрузка базы: " + shownName, "large_upload: " + shown);
    env.audit(fmt::format("large_upload: {} (compress={}, parts={})", shown, m.compress, nParts));
    auto isDir = examine();
    if (!isDir) return base::fail(isDir.error());
    std::optional<PackedArchive> packed;
    if (m.compress || *isDir) {
      auto a = compressToTempZip(ctx, m.transferId, source, env);
      if (!a) return base::fail(a.error());
      packed = std::move(*a);
    }
    auto up = uploadFilePartsToS3(ctx, m.transferId, packed ? packed->path : source, m.partSize, m.presignedParts,
                                  m.partsTotal, env);
    std::string movedTo;
    if (packed) movedTo = moveToDesktopDeleteFolder(packed->path, env).value_or("");
    if (!up) return base::fail(up.error());
    return boost::json::object{{"parts", partsJson(up->parts)}, {"sizeBytes", up->size}, {"movedTo", movedTo}};
  }

  if (action == "prepare") {
    if (source.empty()) return base::fail(kNoSource);
    env.feed("Подготовка выгрузки базы: " + shownName, "large_upload prepare: " + shown);
    env.audit(fmt::format("large_upload prepare: {} (compress={})", shown, m.compress));
    auto isDir = examine();
    if (!isDir) return base::fail(isDir.error());
    if (m.compress || *isDir) {
      auto a = compressToTempZip(ctx, m.transferId, source, env);
      if (!a) return base::fail(a.error());
      return boost::json::object{
          {"archivePath", a->path}, {"sizeBytes", a->size}, {"filename", a->filename}, {"tempCreated", true}};
    }
    return boost::json::object{{"archivePath", source},
                               {"sizeBytes", static_cast<int64_t>(st.st_size)},
                               {"filename", name},
                               {"tempCreated", false}};
  }

  if (action == "upload") {
    if (source.empty()) return base::fail(kNoArchive);
    env.feed("Отправка базы в защищённое хранилище", "large_upload upload: " + shownName);
    env.audit(fmt::format("large_upload upload: {} ({} частей)", shown, nParts));
    auto up = uploadFilePartsToS3(ctx, m.transferId, source, m.partSize, m.presignedParts, m.partsTotal, env);
    if (!up) return base::fail(up.error());
    return boost::json::object{{"parts", partsJson(up->parts)}, {"sizeBytes", up->size}};
  }

  if (action == "cleanup") {
    if (source.empty()) return boost::json::object{};
    // Only what this agent made is moved: a request naming any other file leaves it alone.
    if (!isOwnTempArchive(source, env)) {
      env.audit(fmt::format("large_upload cleanup: {} не временный архив агента, оставлен на месте", shown));
      return boost::json::object{};
    }
    auto moved = moveToDesktopDeleteFolder(source, env);
    if (!moved) return base::fail(moved.error());
    env.audit(fmt::format("large_upload cleanup: временный архив перенесён в {}", *moved));
    return boost::json::object{{"movedTo", *moved}};
  }

  return base::fail("неизвестное действие large_upload " + base::quote(action) +
                    " (ожидается prepare, upload или cleanup)");
}

}  // namespace transfer
