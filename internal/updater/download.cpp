// Downloading the package: streamed to disk and into SHA-256 in one pass, then hashed again
// from disk, so what is installed is exactly what the signed manifest names.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/base/fd.h"
#include "internal/updater/internal.h"

namespace updater {
namespace {

constexpr const char* kTooLarge = "файл обновления превышает допустимый размер (100 МБ)";

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hex() {
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
};

// Both are 64 lower-case digits (validated before); every character is compared.
bool sameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

progressWriter::progressWriter(int64_t total, ProgressFunc onProgress, const base::Clock& clock)
    : clock_(clock), total_(total), onProgress_(std::move(onProgress)) {
  if (onProgress_) lastEmit_ = clock_.now();
}

void progressWriter::Write(std::string_view chunk) {
  downloaded_ += static_cast<int64_t>(chunk.size());
  if (!onProgress_) return;
  const base::TimePoint now = clock_.now();
  if (downloaded_ - lastBytes_ > 65535 || now - lastEmit_ > std::chrono::nanoseconds(49999999)) {
    lastEmit_ = now;
    lastBytes_ = downloaded_;
    onProgress_(ProgressEvent{"downloading", downloaded_, total_});
  }
}

base::Status verifyFileSHA256(const std::string& path, std::string_view expectedText, int64_t size) {
  auto expected = validateSHA256Hex(expectedText);
  if (!expected) return base::fail(expected.error());
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd)
    return base::fail(base::errnoError(path.c_str()).wrap("не удалось перечитать файл обновления с диска"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::fail(base::errnoError(path.c_str()).wrap("не удалось получить метаданные файла обновления"));
  }
  if (!S_ISREG(st.st_mode)) return base::fail("файл обновления не является обычным файлом");
#ifdef __linux__
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint; macOS reads ahead by itself
#endif
  Sha256 sha;
  if (!sha.ok()) return base::fail("ошибка чтения файла обновления при проверке SHA-256: SHA-256 недоступен");
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("read").wrap("ошибка чтения файла обновления при проверке SHA-256"));
    }
    if (n == 0) break;
    total += n;
    if (total > kMaxPackageBytes) return base::fail(kTooLarge);
    sha.update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  if (size > 0 && size != total) {
    return base::fail(fmt::format("размер файла обновления на диске не совпадает (ожидалось {}, получено {})",
                                  size, total));
  }
  const std::string got = sha.hex();
  if (!sameDigest(got, *expected)) {
    return base::fail(
        fmt::format("контрольная сумма SHA-256 файла на диске не совпадает (ожидалось {}, получено {})",
                    expected->substr(0, 12), got.substr(0, 12)));
  }
  return {};
}

base::Status downloadAndVerifyWithProgress(const base::Ctx& ctx, const HttpClient& client, const Manifest& m,
                                           const std::string& destination, const ProgressFunc& onProgress,
                                           const Settings& s) {
  if (auto st = validateUpdateURL(m.URL, s.allowedHost); !st) return base::fail(st.error());
  auto expected = validateSHA256Hex(m.SHA256);
  if (!expected) return base::fail(expected.error());
  auto [limited, cancel] = base::Context::withTimeout(ctx, kDownloadTimeout);
  const std::vector<std::string> headers = {"User-Agent: Velmar-Support/" + s.currentVersion};

  auto report = [&](const char* phase, int64_t done, int64_t total) {
    if (onProgress) onProgress(ProgressEvent{phase, done, total});
  };
  long status = 0;
  int64_t total = 0;
  base::UniqueFd file;
  bool created = false;
  std::optional<base::Error> failure;  // why a callback stopped the transfer
  std::optional<progressWriter> progress;
  Sha256 sha;
  int64_t copied = 0;
  bool tooLarge = false;

  auto st = client.get(
      limited, m.URL, headers,
      [&](const HttpResponse& r) {
        status = r.status;
        if (status != 200) return false;
        total = r.contentLength >= 1 ? r.contentLength : (m.Size > 0 ? m.Size : r.contentLength);
        report("downloading", 0, total);
        if (r.contentLength > kMaxPackageBytes) {  // no need to fetch what will be refused
          tooLarge = true;
          return false;
        }
        file.reset(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
        if (!file) {
          failure = base::errnoError(destination.c_str()).wrap("не удалось создать временный файл");
          return false;
        }
        created = true;
        if (!sha.ok()) {
          failure = base::Error("ошибка загрузки обновления: SHA-256 недоступен");
          return false;
        }
        if (onProgress) progress.emplace(total, onProgress);
        return true;
      },
      [&](std::string_view chunk) {
        if (copied + static_cast<int64_t>(chunk.size()) > kMaxPackageBytes) {
          tooLarge = true;
          return false;
        }
        if (auto w = writeAll(file.get(), chunk); !w) {
          failure = w.error().wrap("ошибка загрузки обновления");
          return false;
        }
        sha.update(chunk);
        copied += static_cast<int64_t>(chunk.size());
        if (progress) progress->Write(chunk);
        return true;
      });
  cancel();

  auto removeFile = [&] {
    file.reset();
    if (created) ::unlink(destination.c_str());
  };
  if (status == 0 && !st) return base::fail(st.error().wrap("не удалось скачать обновление"));
  if (status != 200) return base::fail(fmt::format("сервер вернул статус {} при скачивании", status));
  if (tooLarge) {
    removeFile();
    return base::fail(kTooLarge);
  }
  if (failure) {
    removeFile();
    return base::fail(*failure);
  }
  if (!st) {
    removeFile();
    return base::fail(st.error().wrap("ошибка загрузки обновления"));
  }
  if (::close(file.release()) != 0) {
    file.reset();
    ::unlink(destination.c_str());
    return base::fail(base::errnoError("close").wrap("ошибка записи обновления"));
  }
  if (m.Size > 0 && m.Size != copied) {
    removeFile();
    return base::fail(
        fmt::format("размер файла обновления не совпадает (ожидалось {}, получено {})", m.Size, copied));
  }
  report("verifying", copied, total < 1 ? copied : total);
  const std::string got = sha.hex();
  if (!sameDigest(got, *expected)) {
    removeFile();
    return base::fail(fmt::format("контрольная сумма SHA-256 не совпадает (ожидалось {}, получено {})",
                                  expected->substr(0, 12), got.substr(0, 12)));
  }
  if (auto v = verifyFileSHA256(destination, *expected, m.Size); !v) {
    removeFile();
    return base::fail(v.error());
  }
  return {};
}

}  // namespace updater
