// URL query handling for the relay dial: adding the elevation pair, and keeping queries out
// of logged error texts.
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

// Every "?query" of a URL inside the text replaced by "?…", so no secret parameter survives.
std::string redactURLQueries(std::string_view text);

}  // namespace agent
