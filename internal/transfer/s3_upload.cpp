// The part uploads of a large upload: HTTP PUTs of byte ranges of one file to presigned
// URLs, with libcurl. Each worker owns one client (a multi handle with one easy handle that
// it reuses for all its parts, so connections are kept), streams the body from the file with
// positional reads, and wakes at once on a cancel.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/transfer/large_upload.h"
#include "internal/base/fd.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/base/text.h"

namespace transfer {

namespace {

// Bytes curl asks for per read of a part body: the memory a worker holds, whatever the part size.
constexpr long kUploadBuffer = 262144;
constexpr long kMaxIdleConnections = 16;
constexpr long kIdleConnectionSeconds = 90;

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool hasHttpScheme(std::string_view url) {
  auto lowerPrefix = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    }
    return true;
  };
  return lowerPrefix("http://") || lowerPrefix("https://");
}

// One attempt's outcome: an ETag, an HTTP status that is not 2xx, or a transport error.
struct PutOutcome {
  bool transportOk = false;
  long status = 0;
  std::string etag;
  bool hasEtag = false;
  std::string error;
};

// One worker's HTTP client. Used by its worker thread only; the cancel wake-up may come from
// any thread (curl_multi_wakeup is thread-safe).
class PartClient {
 public:
  PartClient(const base::Ctx& ctx) : multi_(curl_multi_init()), easy_(curl_easy_init()) {
    if (!multi_ || !easy_) return;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    // Only Content-Length goes with the body: no "Expect: 100-continue" round trip, no Accept.
    headers_ = curl_slist_append(headers_, "Expect:");
    headers_ = curl_slist_append(headers_, "Accept:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &PartClient::onRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &PartClient::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &PartClient::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    wake_ = ctx->onDone([m = multi_] { curl_multi_wakeup(m); });
  }
  ~PartClient() {
    wake_.reset();  // no wake-up can reach the multi handle once it is gone
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  PartClient(const PartClient&) = delete;
  PartClient& operator=(const PartClient&) = delete;

  bool valid() const { return multi_ && easy_; }

  // PUTs [start, start + length) of fd to url; `onBytes` is called after every read of the
  // body. Returns when the answer is in, the transfer failed, or ctx ended.
  PutOutcome put(const base::Ctx& ctx, const std::string& url, int fd, int64_t start, int64_t length,
                 const std::function<void(int64_t)>& onBytes) {
    ctx_ = &ctx;
    fd_ = fd;
    offset_ = start;
    remaining_ = length;
    onBytes_ = &onBytes;
    out_ = PutOutcome{};
    drained_ = 0;
    drainStopped_ = false;
    readError_.clear();
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));

    curl_multi_add_handle(multi_, easy_);
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished && !ctx->done()) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (!finished) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(multi_, easy_);
    if (!finished) {
      out_.error = ctx->done() ? ctx->err()->text() : curl_easy_strerror(result);
      return out_;
    }
    // Stopping the drain at 64 KiB ends the transfer with a write error; the answer is in.
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && drainStopped_)) {
      out_.transportOk = true;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &out_.status);
    } else if (!readError_.empty()) {
      out_.error = readError_;
    } else {
      out_.error = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result));
    }
    return out_;
  }

 private:
  static size_t onRead(char* buf, size_t size, size_t nitems, void* ud) {
    auto* c = static_cast<PartClient*>(ud);
    if ((*c->ctx_)->done()) return CURL_READFUNC_ABORT;
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size * nitems), c->remaining_));
    if (want == 0) return 0;
    ssize_t n;
    do n = ::pread(c->fd_, buf, want, c->offset_);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // A file that shrank under us cannot fill the announced length: fail this attempt.
      c->readError_ = n < 0 ? base::errnoError("read").text() : "файл изменился во время выгрузки";
      return CURL_READFUNC_ABORT;
    }
    c->offset_ += n;
    c->remaining_ -= n;
    (*c->onBytes_)(n);
    return static_cast<size_t>(n);
  }

  static size_t onHeader(char* buf, size_t size, size_t nitems, void* ud) {
    auto* c = static_cast<PartClient*>(ud);
    std::string_view line(buf, size * nitems);
    if (line.starts_with("HTTP/")) {  // a new answer (after a 1xx): forget the previous one's headers
      c->out_.etag.clear();
      c->out_.hasEtag = false;
    } else if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
      c->out_.etag = std::string(base::trimSpace(line.substr(5)));
      c->out_.hasEtag = true;
    }
    return size * nitems;
  }

  static size_t onBody(char*, size_t size, size_t nitems, void* ud) {
    auto* c = static_cast<PartClient*>(ud);
    c->drained_ += size * nitems;
    if (c->drained_ > kDrainLimit) {
      c->drainStopped_ = true;
      return 0;  // enough: the connection is closed instead of reading on
    }
    return size * nitems;
  }

  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  base::CancelCallback wake_;
  // ---- the attempt in progress (worker thread only)
  const base::Ctx* ctx_ = nullptr;
  int fd_ = -1;
  int64_t offset_ = 0, remaining_ = 0;
  const std::function<void(int64_t)>* onBytes_ = nullptr;
  PutOutcome out_;
  size_t drained_ = 0;
  bool drainStopped_ = false;
  std::string readError_;
};

// What the workers share.
struct Transfer {
  const base::Ctx& ctx;
  const LargeUploadEnv& env;
  int fd;
  int64_t size;
  int64_t partSize;
  const std::vector<proto::PresignedPart>& parts;
  ProgressEmitter& progress;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  base::Mutex mu;
  std::vector<UploadedPart> results GUARDED_BY(mu);
  std::optional<base::Error> failure GUARDED_BY(mu);  // the first one only

  void fail(base::Error e) EXCLUDES(mu) {
    base::MutexLock g(mu);
    if (!failure) failure = std::move(e);
    failed.store(true);
  }
  void partUploaded(int64_t partNumber, std::string etag) EXCLUDES(mu) {
    base::MutexLock g(mu);
    results.push_back({partNumber, std::move(etag)});
  }
  // Once the workers are joined: the first failure, else the parts uploaded.
  base::Result<std::vector<UploadedPart>> outcome() EXCLUDES(mu) {
    base::MutexLock g(mu);
    if (failure) return base::fail(*failure);
    return std::move(results);
  }
};

base::Result<std::string> uploadPart(Transfer& t, PartClient& client, const proto::PresignedPart& p) {
  const int64_t n = p.partNumber;
  const int64_t start = t.partSize * (n - 1);  // in range: checked by checkPartSet
  const int64_t length = std::min(t.partSize, t.size - start);
  base::Error last;
  for (int attempt = 1; attempt <= kPartAttempts; ++attempt) {
    if (auto e = t.ctx->err()) return base::fail(*e);
    int64_t sent = 0;
    std::function<void(int64_t)> onBytes = [&](int64_t b) {
      sent += b;
      t.progress.add(b);
      t.progress.offer();
    };
    PutOutcome r = client.put(t.ctx, p.url, t.fd, start, length, onBytes);
    if (r.transportOk && r.status >= 200 && r.status <= 299) {
      t.progress.partDone();
      t.progress.offer();
      return r.hasEtag ? r.etag : fmt::format("\"part-{}\"", n);
    }
    t.progress.add(-sent);  // this attempt's bytes are sent again by the next one
    if (auto e = t.ctx->err()) return base::fail(*e);
    last = r.transportOk ? base::Error(fmt::format("часть {}: S3 вернул HTTP {}", n, r.status))
                         : base::Error(fmt::format("часть {}: {}", n, r.error));
    if (attempt < kPartAttempts && !base::sleepFor(t.ctx, *t.env.clock, std::chrono::seconds(1 << (attempt - 1)))) {
      return base::fail(*t.ctx->err());
    }
  }
  return base::fail(last);
}

void worker(Transfer& t) {
  PartClient client(t.ctx);
  for (;;) {
    const size_t i = t.next.fetch_add(1);
    if (i >= t.parts.size() || t.failed.load()) return;
    if (!client.valid()) {
      t.fail(base::Error("не удалось создать HTTP-клиент"));
      return;
    }
    auto etag = uploadPart(t, client, t.parts[i]);
    if (!etag) {
      t.fail(etag.error());
      return;
    }
    t.partUploaded(t.parts[i].partNumber, std::move(*etag));
  }
}

}  // namespace

base::Status checkPartSet(const std::vector<proto::PresignedPart>& parts, int64_t partSize, int64_t size) {
  const int64_t p = partSize > 0 ? partSize : kDefaultPartSize;
  for (const auto& part : parts) {
    const int64_t n = part.partNumber;
    if (n < 1) return base::fail(fmt::format("некорректный номер части {}", n));
    if (n - 1 > (INT64_MAX / p) || p * (n - 1) >= size) {
      return base::fail(fmt::format("часть {} выходит за пределы файла", n));
    }
    if (!hasHttpScheme(part.url)) {
      return base::fail(fmt::format("часть {}: адрес для выгрузки должен начинаться с http:// или https://", n));
    }
  }
  // Every byte must go somewhere exactly once, or the stored object would be incomplete.
  const int64_t need = size == 0 ? 0 : (size - 1) / p + 1;
  std::set<int64_t> seen;
  for (const auto& part : parts) seen.insert(part.partNumber);
  if (static_cast<int64_t>(parts.size()) != need || static_cast<int64_t>(seen.size()) != need) {
    return base::fail(fmt::format("набор частей не покрывает файл: передано {}, нужно {}", parts.size(), need));
  }
  return {};
}

base::Result<UploadResult> uploadFilePartsToS3(const base::Ctx& ctx, const std::string& transferId,
                                               const std::string& path, int64_t partSize,
                                               const std::vector<proto::PresignedPart>& parts, int64_t partsTotal,
                                               const LargeUploadEnv& env) {
  constexpr const char* kMissing = "файл для выгрузки не найден";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::fail(base::errnoError(("stat " + path).c_str()).wrap(kMissing));
  if (parts.empty()) return base::fail("не переданы presigned URLs для частей");
  // O_NONBLOCK: a FIFO named as the file must not hang the command.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::fail(base::errnoError(("open " + path).c_str()).wrap(kMissing));
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::errnoError(("stat " + path).c_str()).wrap(kMissing));
  if (!S_ISREG(st.st_mode)) return base::fail(fmt::format("{}: {} — не обычный файл", kMissing, path));
  const int64_t size = st.st_size;
  const int64_t p = partSize > 0 ? partSize : kDefaultPartSize;
  if (auto s = checkPartSet(parts, p, size); !s) return base::fail(s.error());

  curlGlobalInit();
  ProgressEmitter progress(env, transferId, "uploading", size,
                           std::max<int64_t>(partsTotal, static_cast<int64_t>(parts.size())));
  progress.offer(true);
  Transfer t{ctx, env, fd.get(), size, p, parts, progress, {}, {}, {}, {}, {}};
  {
    base::TaskGroup workers;
    const size_t n = std::min(parts.size(), kMaxPartWorkers);
    for (size_t i = 0; i < n; ++i) workers.spawn([&t] { worker(t); });
    workers.join();
  }
  auto uploaded = t.outcome();
  if (!uploaded) return base::fail(uploaded.error());
  std::sort(uploaded->begin(), uploaded->end(),
            [](const UploadedPart& a, const UploadedPart& b) { return a.partNumber < b.partNumber; });
  progress.offer(true);
  return UploadResult{std::move(*uploaded), size};
}

}  // namespace transfer
