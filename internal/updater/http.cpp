#include "internal/updater/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/base/scope_exit.h"
#include "internal/base/text.h"

namespace updater {
namespace {

// Large enough that a loopback download is not bounded by callback overhead.
constexpr long kBufferSize = 512 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one request of a chain saw; the callbacks below fill it in.
struct Hop {
  CURL* easy = nullptr;
  const HttpClient::HeadFn* onHead = nullptr;
  const HttpClient::BodyFn* onBody = nullptr;
  std::string location;
  bool redirect = false;  // the final response was a redirect; its body is not read
  bool headDone = false;
  bool stopped = false;  // a callback stopped the transfer
};

bool deliverHead(Hop& h) {
  long status = 0;
  curl_off_t length = -1;
  curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  h.headDone = true;
  if (!(*h.onHead)(HttpResponse{status, length < 0 ? -1 : static_cast<int64_t>(length)})) {
    h.stopped = true;
    return false;
  }
  return true;
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto& h = *static_cast<Hop*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (h.headDone) return len;       // trailers
  if (line.starts_with("HTTP/")) {  // a new response: an interim one may come before the final
    h.location.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return len;
    if (isRedirect(status) && !h.location.empty()) {
      h.redirect = true;
      return 0;  // the body of a redirect is of no use: stop here
    }
    return deliverHead(h) ? len : 0;
  }
  constexpr std::string_view kLocation = "location:";
  if (line.size() >= kLocation.size() && asciiLower(line.substr(0, kLocation.size())) == kLocation) {
    h.location = std::string(base::trimSpace(line.substr(kLocation.size())));
  }
  return len;
}

size_t onBodyChunk(char* data, size_t size, size_t n, void* user) {
  auto& h = *static_cast<Hop*>(user);
  const size_t len = size * n;
  if (!h.headDone && !deliverHead(h)) return 0;
  if (!(*h.onBody)(std::string_view(data, len))) {
    h.stopped = true;
    return 0;
  }
  return len;
}

// Runs one transfer on the multi handle until it ends or ctx does.
base::Result<CURLcode> perform(const base::Ctx& ctx, CURLM* multi, CURL* easy) {
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK)
    return base::fail(curl_multi_strerror(mc));
  base::ScopeExit detach([multi, easy] { curl_multi_remove_handle(multi, easy); });
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return base::fail(curl_multi_strerror(mc));
    }
    if (running == 0) break;
    if (auto e = ctx->err()) return base::fail(*e);
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      return base::fail(curl_multi_strerror(mc));
    }
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy) result = m->data.result;
  }
  return result;
}

}  // namespace

base::Result<CurlUrl> parseUpdateURL(std::string_view text, std::string_view allowedHost) {
  globalInit();
  const std::string trimmed(base::trimSpace(text));
  CurlUrl url(curl_url());
  if (!url) return base::fail("некорректный URL: недостаточно памяти");
  if (trimmed.find('\0') != std::string::npos) return base::fail("некорректный URL: нулевой байт");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::fail(fmt::format("некорректный URL: {}", curl_url_strerror(rc)));
  }
  const std::string scheme = urlPart(url.get(), CURLUPART_SCHEME).value_or("");
  if (asciiLower(scheme) != "https") {
    return base::fail(fmt::format("разрешены только HTTPS-ссылки (получено {})", base::quote(scheme)));
  }
  // A user name in an update link has no legitimate use and can disguise the real host.
  if (urlPart(url.get(), CURLUPART_USER) || urlPart(url.get(), CURLUPART_PASSWORD)) {
    return base::fail("ссылки с именем пользователя или паролем не допускаются");
  }
  std::string host = asciiLower(urlPart(url.get(), CURLUPART_HOST).value_or(""));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return base::fail("в URL не указан хост");
  if (host != allowedHost) {
    return base::fail(
        fmt::format("недоверенный хост обновлений {} (разрешён только {})", base::quote(host), allowedHost));
  }
  return url;
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) { globalInit(); }

base::Status HttpClient::get(const base::Ctx& ctx, std::string_view urlText,
                             const std::vector<std::string>& headers, const HeadFn& onHead,
                             const BodyFn& onBody) const {
  const base::TimePoint deadline = base::SteadyClock::now() + options_.timeout;
  if (auto e = ctx->err()) return base::fail(*e);
  auto url = parseUpdateURL(urlText, options_.allowedHost);
  if (!url) return base::fail(url.error());
  CurlUrl current = std::move(*url);

  // Everything the easy handle points to is declared before it, so it outlives it.
  char errorText[CURL_ERROR_SIZE] = {};
  Hop hop;
  hop.onHead = &onHead;
  hop.onBody = &onBody;
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  for (const auto& h : headers) {
    curl_slist* next = curl_slist_append(headerList.get(), h.c_str());
    if (next == nullptr) return base::fail("не удалось создать HTTP-клиент");
    (void)headerList.release();
    headerList.reset(next);
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return base::fail("не удалось создать HTTP-клиент");
  hop.easy = easy.get();

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyChunk);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);

  // Wakes the poll below at once when ctx ends; declared after the handles it uses.
  auto wake = ctx->onDone([m = multi.get()] { curl_multi_wakeup(m); });

  for (int requests = 0;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::SteadyClock::now()).count();
    if (left <= 0) return base::fail("истекло время ожидания ответа сервера");
    curl_easy_setopt(e, CURLOPT_CURLU, current.get());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    hop.location.clear();
    hop.redirect = hop.headDone = hop.stopped = false;
    errorText[0] = 0;
    ++requests;

    auto result = perform(ctx, multi.get(), e);
    if (!result) return base::fail(result.error());
    if (hop.stopped) return base::fail(kStopped);
    if (hop.redirect) {
      if (requests >= kMaxRequests) return base::fail("слишком много перенаправлений");
      CurlUrl next(curl_url_dup(current.get()));
      if (!next) return base::fail("не удалось создать HTTP-клиент");
      CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, hop.location.c_str(), CURLU_NON_SUPPORT_SCHEME);
      if (rc != CURLUE_OK) {
        return base::fail(
            fmt::format("перенаправление отклонено: некорректный URL: {}", curl_url_strerror(rc)));
      }
      auto target = parseUpdateURL(urlPart(next.get(), CURLUPART_URL).value_or(""), options_.allowedHost);
      if (!target) return base::fail(target.error().wrap("перенаправление отклонено"));
      current = std::move(*target);
      continue;
    }
    if (auto err = ctx->err()) return base::fail(*err);
    if (*result != CURLE_OK) return base::fail(errorText[0] != 0 ? errorText : curl_easy_strerror(*result));
    if (!hop.headDone && !deliverHead(hop)) return base::fail(kStopped);
    return {};
  }
}

}  // namespace updater
