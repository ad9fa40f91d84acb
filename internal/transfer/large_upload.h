// "large_upload": a file or folder sent from the user's machine to object storage through
// presigned multi-part PUT URLs, without passing the data through the relay. Folders (and
// files when asked) are packed into a temporary ZIP archive first; such archives are never
// deleted, only moved into the Desktop folder "Удалить" for the user to discard.
//
// The work is done by free functions over a LargeUploadEnv (the session's feed, audit, clock
// and relay send, plus the places the files go), so they run and are tested without an agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/proto/msg.h"
#include "internal/proto/session_env.h"
#include "internal/transfer/upload.h"

namespace transfer {

inline constexpr int64_t kDefaultPartSize = 16777216;
inline constexpr size_t kMaxPartWorkers = 8;
inline constexpr int kPartAttempts = 5;
inline constexpr size_t kDrainLimit = 65536;
inline constexpr size_t kPackBuffer = 262144;
inline constexpr int kZipLevel = 3;
inline constexpr base::Duration kProgressEvery = std::chrono::milliseconds(1500);
inline constexpr const char* kDeleteFolder = "Удалить";

// What a large upload needs from its surroundings: of the session's, feed, audit, clock and
// send (the large_upload_progress messages; dropped when there is no relay connection). Every
// function may be called from any worker thread at once, never with a lock of the caller held.
struct LargeUploadEnv : proto::SessionEnv {
  // The Desktop, parent of the collection folder; empty = the user's (transfer::desktopDir).
  DesktopDirFunc desktopDir;
  // Folder of the temporary archives; empty: $TMPDIR, or /tmp when that is empty.
  std::string tmpDir;
};

// The whole command: the one-step run or one of "prepare", "upload", "cleanup"; the reply's
// info, or the error the operator reads.
base::Result<boost::json::object> handleLargeUpload(const base::Ctx& ctx, const proto::Msg& m,
                                                    const LargeUploadEnv& env);

// Bytes of the regular files of a file or folder; folders named 1cv8ftxt / 1cv8log (any case)
// below the root are skipped, symbolic links below the root are not followed.
base::Result<int64_t> computeSourceTotalBytes(const std::string& path);

struct PackedArchive {
  std::string path;      // the temporary archive
  int64_t size = 0;
  std::string filename;  // stem + ".zip", the name the operator's side stores it under
};
// Packs a file or folder into a new temporary archive (Deflate level 3, ZIP64 where needed),
// sending "compressing" progress. On failure or cancel the incomplete archive is moved to the
// collection folder.
base::Result<PackedArchive> compressToTempZip(const base::Ctx& ctx, const std::string& transferId,
                                              const std::string& source, const LargeUploadEnv& env);

struct UploadedPart {
  int64_t partNumber = 0;
  std::string etag;
};
struct UploadResult {
  std::vector<UploadedPart> parts;  // ascending part numbers
  int64_t size = 0;
};
// PUTs the parts of `path` to their presigned URLs, at most 8 at once, each streamed from
// the file, 5 attempts each; "uploading" progress on the way.
base::Result<UploadResult> uploadFilePartsToS3(const base::Ctx& ctx, const std::string& transferId,
                                               const std::string& path, int64_t partSize,
                                               const std::vector<proto::PresignedPart>& parts, int64_t partsTotal,
                                               const LargeUploadEnv& env);

// Moves a file into Desktop/"Удалить" under a free name (copying when a rename cannot);
// ("", no error) when the path is blank or missing.
base::Result<std::string> moveToDesktopDeleteFolder(const std::string& path, const LargeUploadEnv& env);

// ---- pieces, exposed for their tests

// The archive's stem for a source: its last element, or "database" for "", ".", "..", "/".
std::string archiveStem(std::string_view source);
// The folder temporary archives go to.
std::string tempArchiveDir(const LargeUploadEnv& env);
// True for a temporary archive this agent makes: a regular file of ours named
// "mm-export-*.zip" directly in the temporary folder.
bool isOwnTempArchive(const std::string& path, const LargeUploadEnv& env);
// The refusal when the parts do not name 1 … ceil(size ÷ partSize) exactly once each, or
// when a part lies outside the file.
base::Status checkPartSet(const std::vector<proto::PresignedPart>& parts, int64_t partSize, int64_t size);

// Throttled progress for one phase: a forced message at the start and the end, otherwise at
// most one per 1.5 s. Counters are updated from any thread; offer() may be called from any
// thread, and sends outside the emitter's lock.
class ProgressEmitter {
 public:
  ProgressEmitter(const LargeUploadEnv& env, std::string transferId, std::string phase, int64_t bytesTotal,
                  int64_t partsTotal);
  void add(int64_t bytes) { bytesDone_.fetch_add(bytes, std::memory_order_relaxed); }
  void partDone() { partsDone_.fetch_add(1, std::memory_order_relaxed); }
  int64_t bytesDone() const { return bytesDone_.load(std::memory_order_relaxed); }
  void offer(bool forced = false) EXCLUDES(mu_);

 private:
  const LargeUploadEnv& env_;
  const std::string transferId_;
  const std::string phase_;
  const int64_t bytesTotal_;
  const int64_t partsTotal_;
  const base::TimePoint start_;
  std::atomic<int64_t> bytesDone_{0};
  std::atomic<int64_t> partsDone_{0};
  base::Mutex mu_;
  base::TimePoint last_ GUARDED_BY(mu_){};  // zero before the first message
  bool sentAny_ GUARDED_BY(mu_) = false;
};

// Walks a source: a file gives itself (relative name ""); a folder gives its regular files
// below it as lstat sees them, in name order, with paths relative to it ("a/b.txt").
// Unreadable entries are skipped, the 1C log folders too, symbolic links are not followed.
// A cancelled ctx stops the walk with its error; an error of `visit` stops it as well.
using WalkVisitor = std::function<base::Status(const std::string& rel, const std::string& full, int64_t size,
                                              int64_t mtime, uint32_t mode)>;
base::Status walkSource(const base::Ctx& ctx, const std::string& root, const WalkVisitor& visit);

}  // namespace transfer
