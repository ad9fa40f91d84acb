// Packing a file or folder into a temporary ZIP archive with libzip. libzip writes the whole
// archive in zip_close: the walk only registers entries, each with a source of our own that
// opens its file when libzip reads it, reads ahead 256 KiB at a time, counts progress and
// stops at a cancel. The archive itself goes through a sink of ours, so it is the file we
// created exclusively (0600) and never a temporary file renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "internal/transfer/large_upload.h"
#include "internal/transfer/upload.h"
#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/base/path.h"

namespace transfer {

namespace {

// What the sources report back: the first error in our words beats libzip's generic one.
struct PackState {
  const base::Ctx& ctx;
  ProgressEmitter& progress;
  std::optional<base::Error> firstError;
  void record(base::Error e) {
    if (!firstError) firstError = std::move(e);
  }
};

// One entry's data. Owned by libzip (freed on ZIP_SOURCE_FREE); used on the packing thread.
struct EntrySource {
  PackState* state;
  std::string path;
  int64_t size;
  time_t mtime;
  base::UniqueFd fd;
  int64_t offset = 0;  // of the next read-ahead
  std::vector<char> buf;
  size_t bufPos = 0, bufLen = 0;
  zip_error_t error;
};

zip_int64_t failWith(zip_error_t* ze, int zipCode, int sysErrno = 0) {
  zip_error_set(ze, zipCode, sysErrno);
  return -1;
}

zip_int64_t entryCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* e = static_cast<EntrySource*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // O_NOFOLLOW + fstat: what is read is the regular file the walk saw, never a link or
      // a FIFO put in its place.
      e->fd.reset(::open(e->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (!e->fd) {
        int err = errno;
        e->state->record(base::errnoError(("open " + e->path).c_str()));
        return failWith(&e->error, ZIP_ER_OPEN, err);
      }
      struct stat st;
      if (::fstat(e->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        e->state->record(base::Error("open " + e->path + ": это не обычный файл"));
        e->fd.reset();
        return failWith(&e->error, ZIP_ER_OPEN);
      }
      e->offset = 0;
      e->bufPos = e->bufLen = 0;
      e->buf.resize(kPackBuffer);
      return 0;
    }
    case ZIP_SOURCE_READ: {
      if (e->bufPos == e->bufLen) {
        if (auto err = e->state->ctx->err()) {
          e->state->record(*err);
          return failWith(&e->error, ZIP_ER_CANCELLED);
        }
        // The size the entry was announced with: a file that grows meanwhile is cut there,
        // so the header and the data always agree.
        const int64_t want = std::min<int64_t>(static_cast<int64_t>(e->buf.size()), e->size - e->offset);
        if (want <= 0) return 0;
        ssize_t n;
        do n = ::pread(e->fd.get(), e->buf.data(), static_cast<size_t>(want), e->offset);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
          int err = errno;
          e->state->record(base::errnoError(("read " + e->path).c_str()));
          return failWith(&e->error, ZIP_ER_READ, err);
        }
        if (n == 0) return 0;
        e->offset += n;
        e->bufPos = 0;
        e->bufLen = static_cast<size_t>(n);
        e->state->progress.add(n);
        e->state->progress.offer();
      }
      const size_t take = std::min<size_t>(len, e->bufLen - e->bufPos);
      std::memcpy(data, e->buf.data() + e->bufPos, take);
      e->bufPos += take;
      return static_cast<zip_int64_t>(take);
    }
    case ZIP_SOURCE_CLOSE:
      e->fd.reset();
      e->buf = {};
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &e->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(e->size);
      st->mtime = e->mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&e->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&e->error);
      delete e;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return failWith(&e->error, ZIP_ER_OPNOTSUPP);
  }
}

// The archive file as libzip's output: buffered positional writes to our descriptor.
struct ArchiveSink {
  int fd;
  PackState* state;
  int64_t pos = 0, end = 0;
  std::string pending;  // bytes to write at pendingAt
  int64_t pendingAt = 0;
  zip_error_t error;

  bool flush() {
    size_t done = 0;
    while (done < pending.size()) {
      ssize_t n = ::pwrite(fd, pending.data() + done, pending.size() - done, pendingAt + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        state->record(base::errnoError("write архива"));
        zip_error_set(&error, ZIP_ER_WRITE, err);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    pending.clear();
    return true;
  }
};

zip_int64_t sinkCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<ArchiveSink*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_STAT:
      // A new archive: "no such file" as libzip expects it, so it starts an empty one.
      return failWith(&s->error, ZIP_ER_READ, ENOENT);
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:  // the sink lives on the packing function's stack
      return 0;
    case ZIP_SOURCE_READ:
      return 0;
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      s->pos = s->end = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      if (!s->pending.empty() && s->pendingAt + static_cast<int64_t>(s->pending.size()) != s->pos && !s->flush()) {
        return -1;
      }
      if (s->pending.empty()) s->pendingAt = s->pos;
      s->pending.append(static_cast<const char*>(data), len);
      s->pos += static_cast<int64_t>(len);
      s->end = std::max(s->end, s->pos);
      if (s->pending.size() >= kPackBuffer && !s->flush()) return -1;
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
      if (!args || !s->flush()) return -1;
      int64_t base = args->whence == SEEK_SET ? 0 : args->whence == SEEK_CUR ? s->pos : s->end;
      if (args->offset < -base) return failWith(&s->error, ZIP_ER_INVAL);
      s->pos = base + args->offset;
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return s->pos;
    case ZIP_SOURCE_COMMIT_WRITE:
      return s->flush() ? 0 : -1;
    case ZIP_SOURCE_ROLLBACK_WRITE:
      s->pending.clear();  // what was written stays: the file is moved away, never deleted
      return 0;
    case ZIP_SOURCE_REMOVE: {
      // libzip "removes" an archive without entries; ours becomes a valid empty one instead.
      static constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};
      s->pending.assign(kEmptyZip, sizeof kEmptyZip);
      s->pendingAt = 0;
      return s->flush() ? 0 : -1;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:
      return failWith(&s->error, ZIP_ER_OPNOTSUPP);
  }
}

// Adds one regular file as a Deflate entry with its time and permissions.
base::Status addEntry(zip_t* za, PackState& state, const std::string& name, const std::string& full, int64_t size,
                      int64_t mtime, uint32_t mode) {
  auto* e = new EntrySource{&state, full, size, static_cast<time_t>(mtime), {}, 0, {}, 0, 0, {}};
  zip_error_init(&e->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(entryCallback, e, &err);
  if (!src) {
    zip_error_fini(&e->error);
    delete e;
    base::Error out(zip_error_strerror(&err));
    zip_error_fini(&err);
    return base::fail(out);
  }
  zip_error_fini(&err);
  // Linux file names are bytes; the entry name is always valid UTF-8 and flagged as such.
  zip_int64_t idx = zip_file_add(za, base::toValidUTF8(name).c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return base::fail(fmt::format("{}: {}", name, zip_strerror(za)));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, kZipLevel) != 0 || zip_file_set_mtime(za, i, e->mtime, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode & 0xffff) << 16) != 0) {
    return base::fail(fmt::format("{}: {}", name, zip_strerror(za)));
  }
  return {};
}

}  // namespace

base::Result<PackedArchive> compressToTempZip(const base::Ctx& ctx, const std::string& transferId,
                                              const std::string& source, const LargeUploadEnv& env) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    return base::fail(base::errnoError(("stat " + source).c_str()).wrap("файл или папка не найдены"));
  }
  const int64_t total = computeSourceTotalBytes(source).value_or(0);
  const std::string stem = archiveStem(source);
  PackedArchive out;
  out.filename = stem + ".zip";
  out.path = tempArchiveDir(env);
  if (out.path.empty() || out.path.back() != '/') out.path += '/';
  out.path += fmt::format("mm-export-{}-{}.zip", stem, static_cast<int64_t>(std::time(nullptr)));

  // Exclusive and private: the archive holds the user's data and must be the file we made.
  base::UniqueFd fd(::open(out.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return base::fail(base::errnoError(("open " + out.path).c_str()).wrap("не удалось создать временный архив"));
  }

  ProgressEmitter progress(env, transferId, "compressing", total, 0);
  progress.offer(true);
  PackState state{ctx, progress, std::nullopt};
  ArchiveSink sink{fd.get(), &state, 0, 0, {}, 0, {}};
  zip_error_init(&sink.error);

  std::optional<base::Error> walkErr, archiveErr, fileErr;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(sinkCallback, &sink, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err) : nullptr;
  if (!za) {
    archiveErr = base::Error(zip_error_strerror(&err));
    if (src) zip_source_free(src);
  }
  zip_error_fini(&err);

  if (za) {
    const std::string single(base::baseName(source));
    auto walked = walkSource(ctx, source, [&](const std::string& rel, const std::string& full, int64_t size,
                                              int64_t mtime, uint32_t mode) {
      return addEntry(za, state, rel.empty() ? single : stem + "/" + rel, full, size, mtime, mode);
    });
    if (!walked) {
      walkErr = walked.error();
      zip_discard(za);
    } else if (zip_close(za) != 0) {
      archiveErr = state.firstError ? *state.firstError : base::Error(zip_strerror(za));
      zip_discard(za);
    }
  }
  zip_error_fini(&sink.error);
  if (::close(fd.release()) != 0) fileErr = base::errnoError(("close " + out.path).c_str());

  if (walkErr || archiveErr || fileErr) {
    (void)moveToDesktopDeleteFolder(out.path, env);  // incomplete, but never deleted
    return base::fail(walkErr ? *walkErr : archiveErr ? *archiveErr : *fileErr);
  }
  progress.offer(true);
  if (::stat(out.path.c_str(), &st) != 0) return base::fail(base::errnoError(("stat " + out.path).c_str()));
  out.size = st.st_size;
  return out;
}

}  // namespace transfer
