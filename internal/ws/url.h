// The parts of a ws:// or wss:// URL the dial needs.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace ws::detail {

struct URL {
  std::string scheme;      // lower case
  std::string host;        // host part exactly as written, with the port only if given
  std::string hostname;    // without port and brackets
  std::string port;        // the given port, else "443" for wss and "80" otherwise
  std::string requestURI;  // escaped path ("/" when empty) and the query, if any
};

// Errors never quote the URL: its query may carry secrets.
base::Result<URL> parseURL(std::string_view raw);

}  // namespace ws::detail
