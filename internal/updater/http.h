// The updater's HTTPS client, on libcurl. GET only, HTTPS only, no proxy, one overall time
// limit for a whole redirect chain, and redirects followed here rather than by libcurl:
// every Location is resolved with curl's own URL parser and checked against the pinned host
// before it is requested, with the very handle the request then uses.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace updater {

// At most this many requests in one chain: the original and four redirects.
inline constexpr int kMaxRequests = 5;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Parses a URL (trimmed) and accepts it only when it is https, carries no user name or
// password and names exactly allowedHost (any case, any port). The handle is what a request
// to this URL is made with.
base::Result<CurlUrl> parseUpdateURL(std::string_view text, std::string_view allowedHost);

struct HttpOptions {
  base::Duration timeout = std::chrono::seconds(15);  // for the whole chain
  std::string allowedHost;                            // every URL of a chain must name it
  std::string caFile;  // test-only trust anchor (PEM); empty: the system store, as in production
};

struct HttpResponse {
  long status = 0;
  int64_t contentLength = -1;  // -1 when the response states none
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options);

  const HttpOptions& options() const { return options_; }

  // false stops the transfer. Both run on the thread calling get().
  using HeadFn = std::function<bool(const HttpResponse&)>;
  using BodyFn = std::function<bool(std::string_view)>;

  // GETs url with extra header lines ("Name: value"). onHead receives the final response's
  // status and length once, then onBody its body in chunks. When a callback stops the
  // transfer get() returns "передача остановлена" and the caller reports its own reason.
  // Errors: an unacceptable URL, a refused redirect ("слишком много перенаправлений",
  // "перенаправление отклонено: ..."), the time limit, the end of ctx, network and TLS
  // failures. The end of ctx interrupts the transfer at once.
  base::Status get(const base::Ctx& ctx, std::string_view url, const std::vector<std::string>& headers,
                   const HeadFn& onHead, const BodyFn& onBody) const;

 private:
  HttpOptions options_;
};

inline constexpr const char* kStopped = "передача остановлена";

}  // namespace updater
