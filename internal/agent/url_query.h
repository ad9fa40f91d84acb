// URL query handling for the relay dial: adding the elevation pair. (Keeping queries out of
// logged error texts is base::redactURLs.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

// The URL with each given query parameter set (replacing earlier values of that key), the
// whole query re-encoded with its keys in sorted order; nullopt when the URL does not parse.
std::optional<std::string> setQueryParams(std::string_view url,
                                          const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace agent
