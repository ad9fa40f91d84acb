// The HTTP/1.1 answer to the upgrade request, read defensively: bounded head, bounded body.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/ws/frame.h"

namespace ws::detail {

inline constexpr size_t kMaxResponseHeader = 16 << 10;
inline constexpr size_t kMaxErrorBody = 512;

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, values trimmed
  const std::string* get(std::string_view name) const;        // first value, or nullptr
};

// Status line and headers, at most kMaxResponseHeader bytes in all.
base::Result<Response> readResponseHead(BufferedReader& br);

// Up to kMaxErrorBody bytes of the body (by Content-Length, chunked, or until the stream ends);
// a read error just ends it.
std::string readErrorBody(BufferedReader& br, const Response& r);

}  // namespace ws::detail
