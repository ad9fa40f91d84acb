#include "internal/ws/http.h"

#include <algorithm>
#include <charconv>

namespace ws::detail {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

const std::string* Response::get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

base::Result<Response> readResponseHead(detail::BufferedReader& br) {
  size_t budget = kMaxResponseHeader;
  auto line = br.readLine(budget);
  if (!line) return base::fail(line.error());
  budget -= std::min(budget, line->size() + 2);
  Response r;
  std::string_view sl = *line;
  // "HTTP/1.1 101 Switching Protocols"
  if (sl.size() < 12 || sl.substr(0, 7) != "HTTP/1." || sl[8] != ' ' || (sl.size() > 12 && sl[12] != ' ') ||
      !std::all_of(sl.begin() + 9, sl.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }))
    return base::fail("ws: malformed HTTP response");
  r.status = (sl[9] - '0') * 100 + (sl[10] - '0') * 10 + (sl[11] - '0');
  for (;;) {
    auto h = br.readLine(budget);
    if (!h) return base::fail(h.error());
    budget -= std::min(budget, h->size() + 2);
    if (h->empty()) return r;
    auto colon = h->find(':');
    if (colon == std::string::npos || colon == 0 || (*h)[0] == ' ' || (*h)[0] == '\t')
      return base::fail("ws: malformed HTTP response header");
    std::string name = h->substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), lower);
    std::string_view v = std::string_view(*h).substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    r.headers.emplace_back(std::move(name), std::string(v));
  }
}

std::string readErrorBody(detail::BufferedReader& br, const Response& r) {
  std::string body;
  if ((r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304) return body;
  auto readUpTo = [&](size_t n) {
    while (n > 0 && body.size() < kMaxErrorBody) {
      char buf[kMaxErrorBody];
      auto got = br.readSome(buf, std::min(n, kMaxErrorBody - body.size()));
      if (!got) return false;
      body.append(buf, *got);
      n -= *got;
    }
    return n == 0;
  };
  const std::string* te = r.get("transfer-encoding");
  if (te && te->find("chunked") != std::string::npos) {
    while (body.size() < kMaxErrorBody) {
      auto sizeLine = br.readLine(1024);
      if (!sizeLine) break;
      size_t size = 0;
      auto [end, ec] = std::from_chars(sizeLine->data(), sizeLine->data() + sizeLine->size(), size, 16);
      (void)end;
      if (ec != std::errc() || size == 0 || !readUpTo(size) || !br.readLine(2)) break;
    }
    return body;
  }
  if (const std::string* cl = r.get("content-length")) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    (void)end;
    if (ec == std::errc()) readUpTo(std::min(n, kMaxErrorBody));
    return body;
  }
  readUpTo(kMaxErrorBody);  // until the server closes
  return body;
}

}  // namespace ws::detail
