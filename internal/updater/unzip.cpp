// Unpacking the package with libzip. Where no code signature is checked afterwards, the
// archive is hostile until proven otherwise: every name is validated before anything is
// written, and every file is created below the target folder without following a link.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/fd.h"
#include "internal/base/text.h"
#include "internal/updater/internal.h"

namespace updater {
namespace {

struct ZipDeleter {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileDeleter {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Entry {
  zip_uint64_t index = 0;
  std::string name;                // as in the archive, for messages
  std::vector<std::string> parts;  // validated path components
  bool dir = false;
  mode_t mode = 0644;
  zip_uint64_t size = 0;
};

// Splits a member name into components; nullopt for anything that could leave the target:
// absolute names, empty, "." and ".." components, backslashes (a separator elsewhere).
std::optional<std::vector<std::string>> splitName(std::string_view name, bool& dir) {
  dir = name.ends_with('/');
  if (dir) name.remove_suffix(1);
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (;;) {
    const size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    name.remove_prefix(slash + 1);
  }
}

base::Result<std::vector<Entry>> listEntries(zip_t* za, const UnzipLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return base::fail("не удалось прочитать оглавление архива");
  if (static_cast<uint64_t>(count) > limits.maxEntries) return base::fail("слишком много файлов в архиве");
  std::vector<Entry> entries;
  std::set<std::string> seen;
  uint64_t declared = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    Entry e;
    e.index = i;
    const char* raw = zip_get_name(za, i, 0);
    if (raw == nullptr) return base::fail("не удалось прочитать оглавление архива");
    e.name = raw;
    auto parts = splitName(e.name, e.dir);
    if (!parts) return base::fail(fmt::format("недопустимое имя в архиве: {}", base::quote(e.name)));
    e.parts = std::move(*parts);

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
      const mode_t unixMode = static_cast<mode_t>(attributes >> 16);
      const mode_t type = unixMode & S_IFMT;
      if (type == S_IFLNK)
        return base::fail(fmt::format("символьная ссылка в архиве: {}", base::quote(e.name)));
      if (type != 0 && type != S_IFREG && type != S_IFDIR) {
        return base::fail(fmt::format("особый файл в архиве: {}", base::quote(e.name)));
      }
      if (type == S_IFDIR) e.dir = true;
      e.mode = 0644 | (unixMode & 0111);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, 0, &st) != 0) return base::fail("не удалось прочитать оглавление архива");
    if (!e.dir) {
      e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
      declared += e.size;
      if (e.size > limits.maxBytes || declared > limits.maxBytes) {
        return base::fail("распакованное обновление превышает допустимый размер");
      }
    }
    std::string key;
    for (const auto& p : e.parts) key += "/" + p;
    if (!seen.insert(key).second)
      return base::fail(fmt::format("повторяющееся имя в архиве: {}", base::quote(e.name)));
    entries.push_back(std::move(e));
  }
  return entries;
}

// Opens (creating when missing) the folder `parts[0..n)` below root, never through a link.
base::Result<base::UniqueFd> openDirs(int root, const std::vector<std::string>& parts, size_t n) {
  base::UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return base::fail(base::errnoError("dup"));
  for (size_t i = 0; i < n; ++i) {
    const char* name = parts[i].c_str();
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur.get(), name, kFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur.get(), name, 0755) != 0 && errno != EEXIST) {
        return base::fail(
            base::errnoError(fmt::format("не удалось создать папку {}", base::quote(parts[i])).c_str()));
      }
      fd = ::openat(cur.get(), name, kFlags);
    }
    if (fd < 0)
      return base::fail(
          base::errnoError(fmt::format("не удалось открыть папку {}", base::quote(parts[i])).c_str()));
    cur.reset(fd);
  }
  return cur;
}

base::Status extract(const base::Ctx& ctx, zip_t* za, int root, const Entry& e, uint64_t& total,
                     const UnzipLimits& limits, char* buf, size_t bufSize) {
  auto parent = openDirs(root, e.parts, e.dir ? e.parts.size() : e.parts.size() - 1);
  if (!parent) return base::fail(parent.error());
  if (e.dir) return {};
  base::UniqueFd out(::openat(parent->get(), e.parts.back().c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode));
  if (!out)
    return base::fail(base::errnoError(fmt::format("не удалось создать {}", base::quote(e.name)).c_str()));
  std::unique_ptr<zip_file_t, ZipFileDeleter> in(zip_fopen_index(za, e.index, 0));
  if (!in) {
    return base::fail(fmt::format("ошибка чтения архива ({}): {}", base::quote(e.name), zip_strerror(za)));
  }
  uint64_t written = 0;
  for (;;) {
    if (auto err = ctx->err()) return base::fail(*err);
    const zip_int64_t n = zip_fread(in.get(), buf, bufSize);
    if (n < 0) {
      return base::fail(
          fmt::format("ошибка чтения архива ({}): {}", base::quote(e.name), zip_file_strerror(in.get())));
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    total += static_cast<uint64_t>(n);
    if (written > e.size || total > limits.maxBytes) {
      return base::fail("распакованное обновление превышает допустимый размер");
    }
    for (std::string_view rest(buf, static_cast<size_t>(n)); !rest.empty();) {
      ssize_t w = ::write(out.get(), rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return base::fail(base::errnoError(fmt::format("запись {}", base::quote(e.name)).c_str()));
      rest.remove_prefix(static_cast<size_t>(w));
    }
  }
  if (::close(out.release()) != 0) {
    return base::fail(base::errnoError(fmt::format("запись {}", base::quote(e.name)).c_str()));
  }
  return {};
}

}  // namespace

base::Status unzipSafely(const base::Ctx& ctx, const std::string& zipPath, const std::string& dir,
                         const UnzipLimits& limits) {
  int code = 0;
  std::unique_ptr<zip_t, ZipDeleter> za(zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::fail("не удалось открыть архив: " + text);
  }
  auto entries = listEntries(za.get(), limits);
  if (!entries) return base::fail(entries.error());
  base::UniqueFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return base::fail(base::errnoError(dir.c_str()));
  constexpr size_t kBufSize = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kBufSize]);
  uint64_t total = 0;
  for (const auto& e : *entries) {
    if (auto st = extract(ctx, za.get(), root.get(), e, total, limits, buf.get(), kBufSize); !st) return st;
  }
  return {};
}

}  // namespace updater
