// Files sent by the operator ("upload"). A path "@desktop/<name>" puts the file on the user's
// Desktop under a name that never replaces an existing file: the chunks collect in a hidden
// part file that is moved into place once it is complete. Any other path is written directly
// at the chunks' offsets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/proto/msg.h"
#include "internal/proto/session_env.h"

namespace transfer {

inline constexpr std::string_view kDesktopPrefix = "@desktop/";
// A chunk shorter than this (or marked final) finishes a Desktop upload.
inline constexpr size_t kUploadChunk = 1048576;
inline constexpr int kMaxNameNumber = 1000;

inline constexpr const char* kUploadInterrupted = "загрузка файла была прервана";
// A C path ends at its first NUL: the system would open a different file than was asked for.
inline constexpr const char* kPathHasNul = "путь к файлу содержит нулевой байт";
inline constexpr const char* kBadOffset = "некорректное смещение в файле";
inline constexpr const char* kWriteAfterClose = "запись отклонена: доступ закрыт пользователем";
inline constexpr const char* kNoSpace = "недостаточно места на диске";

// Answers of the command handlers (the agent's too): `fail` = error text with exitCode -1;
// `okAnswer` = ok.
proto::Msg fail(std::string text);
proto::Msg okAnswer();

// The byte ranges of a file written so far, merged.
class ByteRanges {
 public:
  void add(int64_t offset, int64_t length);
  // True when the ranges are one run from byte 0 reaching at least `end` (nothing written
  // counts only for end 0).
  bool complete(int64_t end) const;

 private:
  std::map<int64_t, int64_t> runs_;  // start → end (exclusive), disjoint and not touching
};

// One unfinished Desktop upload, shared by the chunks that write it.
struct ActiveUpload {
  ActiveUpload(std::string part, std::string dir, std::string name)
      : partPath(std::move(part)), targetDir(std::move(dir)), baseName(std::move(name)) {}

  base::Mutex mu;
  std::string partPath GUARDED_BY(mu);  // the hidden part file; empty once finished or cleaned up
  ByteRanges written GUARDED_BY(mu);
  // ---- fixed at creation
  const std::string targetDir;
  const std::string baseName;
};

// The folder Desktop uploads and the collection folder go to; tests substitute their own.
using DesktopDirFunc = std::function<base::Result<std::string>()>;

// Bytes free to an unprivileged writer on the volume that holds `dir`.
using FreeSpaceFunc = std::function<base::Result<uint64_t>(const std::string& dir)>;
base::Result<uint64_t> freeSpace(const std::string& dir);  // statvfs

// What uploads must leave free: the audit log's volume keeps room for the log, so filling the
// disk with a file cannot silence it.
struct SpaceReserve {
  static constexpr uint64_t kDefaultBytes = uint64_t{256} << 20;
  std::string dir;  // a folder on that volume; empty = no reserve
  uint64_t bytes = kDefaultBytes;
  FreeSpaceFunc freeSpace;  // empty = transfer::freeSpace
};

// The Desktop uploads in progress, by operator and path, and the "upload" command.
class Uploads {
 public:
  // From `env`: audit (the saved file) and sessionCtx (nothing is written once it has ended).
  // An empty desktopDir = the user's Desktop (transfer::desktopDir). A chunk that would leave
  // less than `reserve` free is refused before anything is written.
  explicit Uploads(proto::SessionEnv env, DesktopDirFunc desktopDir = {}, SpaceReserve reserve = {});

  // One chunk of "upload"; may be called from several threads at once.
  proto::Msg handle(const proto::Msg& m) EXCLUDES(mu_);
  // Deletes every part file and forgets its upload: a chunk still in flight answers
  // "interrupted" instead of failing on a vanished file (or finishing after access was closed).
  // Answers the names they were to be saved under.
  std::vector<std::string> dropAll() EXCLUDES(mu_);
  // The same for the unfinished Desktop uploads of one operator: the one to `path`, or all of
  // them when `path` is empty. Answers the names they were to be saved under.
  std::vector<std::string> drop(std::string_view peer, std::string_view path) EXCLUDES(mu_);

 private:
  proto::Msg desktopUpload(const proto::Msg& m, const base::Ctx& session) EXCLUDES(mu_);
  class SpaceClaim;

  const proto::SessionEnv env_;
  const DesktopDirFunc desktopDir_;
  const SpaceReserve reserve_;
  // Bytes of chunks being written: the volume's free figure does not show them yet.
  std::atomic<uint64_t> writing_{0};
  // Lock order: a record's mu, then mu_.
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<ActiveUpload>> active_ GUARDED_BY(mu_);  // peer NUL path → record
};

// The file name a Desktop path asks for ("@desktop/a\\b.txt" → "b.txt"), or the refusal
// "некорректное имя файла для Рабочего стола".
base::Result<std::string> desktopFileName(std::string_view path);

// The user's Desktop: XDG_DESKTOP_DIR of user-dirs.dirs on Linux (as xdg-user-dir DESKTOP
// reads it), else $HOME/Desktop.
base::Result<std::string> desktopDir();
// XDG_DESKTOP_DIR from the text of a user-dirs.dirs file, "$HOME" expanded; empty when the
// file does not set it to an absolute path. The file is parsed, never run.
std::string parseXdgDesktopDir(std::string_view text, std::string_view home);

// dir/name if nothing is there (a dangling link counts as something), else the first free
// "stem (n).ext" for n = 1..1000.
base::Result<std::string> uniqueNonOverwritingPath(const std::string& dir, const std::string& name);

// Moves `from` to the first free name for `name` in `dir` and returns it; never replaces a
// file, even one that appears between the choice of the name and the move.
// rename() that fails with EEXIST instead of replacing `to` (link and unlink where the file
// system has no atomic form); -1 with errno otherwise.
int renameNoReplace(const char* from, const char* to);

base::Result<std::string> moveToFreeName(const std::string& from, const std::string& dir,
                                         const std::string& name);

// dir + "/" + name, without doubling a slash dir ends with.
std::string joinPath(std::string_view dir, std::string_view name);

// Creates dir and its missing parents with mode 0755.
base::Status makeDirs(const std::string& dir);

}  // namespace transfer
