#include "internal/agent/url_query.h"

#include <cctype>
#include <map>

#include "internal/base/text.h"

namespace agent {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> setQueryParams(std::string_view url,
                                          const std::vector<std::pair<std::string, std::string>>& params) {
  // scheme "://" authority [path] ["?" query] ["#" fragment]
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : url.substr(0, sep)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  if (url.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  std::string_view fragment;
  if (auto h = url.find('#'); h != std::string_view::npos) {
    fragment = url.substr(h);
    url = url.substr(0, h);
  }
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
  }
  // Values per key in their order; keys sorted.
  std::map<std::string, std::vector<std::string>> values;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;  // dropped, as form parsing does
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  for (const auto& [k, v] : params) values[k] = {v};

  std::string out(url);
  char lead = '?';
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) {
      out += lead;
      out += base::queryEscape(k);
      out += '=';
      out += base::queryEscape(v);
      lead = '&';
    }
  }
  out += fragment;
  return out;
}

}  // namespace agent
