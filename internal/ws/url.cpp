#include "internal/ws/url.h"

#include <algorithm>

namespace ws::detail {
namespace {

bool schemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Bytes outside printable ASCII (and the space) are percent-encoded so nothing from the URL
// can change the request line; everything else is kept as written.
std::string escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool validPort(std::string_view p) {
  return !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(std::string(p)) <= 65535;
}

}  // namespace

base::Result<URL> parseURL(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return base::fail("ws: invalid URL: control character");
  URL u;
  auto sep = raw.find("://");
  if (sep == std::string_view::npos || sep == 0) return base::fail("ws: invalid URL: missing scheme");
  for (size_t i = 0; i < sep; ++i) {
    if (!schemeChar(raw[i], i == 0)) return base::fail("ws: invalid URL: bad scheme");
    u.scheme += static_cast<char>(raw[i] >= 'A' && raw[i] <= 'Z' ? raw[i] + 32 : raw[i]);
  }
  std::string_view rest = raw.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return base::fail("ws: invalid URL: missing host");

  std::string_view hostname, port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::fail("ws: invalid URL: missing ']' in host");
    hostname = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("ws: invalid URL: bad host");
      port = after.substr(1);
      if (!validPort(port)) return base::fail("ws: invalid URL: bad port");
    }
  } else {
    auto colon = authority.rfind(':');
    hostname = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!validPort(port)) return base::fail("ws: invalid URL: bad port");
    }
    if (hostname.find_first_of(":[] ") != std::string_view::npos) return base::fail("ws: invalid URL: bad host");
  }
  if (hostname.empty()) return base::fail("ws: invalid URL: missing host");
  u.host = std::string(authority);
  u.hostname = std::string(hostname);
  u.port = !port.empty() ? std::string(port) : u.scheme == "wss" ? "443" : "80";

  auto q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  u.requestURI = path.empty() ? "/" : escape(path);
  if (q != std::string_view::npos) u.requestURI += "?" + escape(tail.substr(q + 1));
  return u;
}

}  // namespace ws::detail
