#include "internal/proto/json.h"

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "internal/proto/base64.h"

namespace proto::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Word-at-a-time tests (each exact as "some byte of the word matches").
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;
inline uint64_t hasZero(uint64_t x) { return (x - kOnes) & ~x & kHigh; }
inline uint64_t hasByte(uint64_t x, unsigned char c) { return hasZero(x ^ (kOnes * c)); }
inline uint64_t hasBelow(uint64_t x, unsigned char n) { return (x - kOnes * n) & ~x & kHigh; }

// Bytes a JSON string can hold as they are: printable ASCII but the quote and the backslash
// (and, on output, the characters Go escapes for HTML).
template <bool kOutput>
inline bool special(unsigned char c) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return true;
  return kOutput && (c == '<' || c == '>' || c == '&');
}

template <bool kOutput>
const char* plainRun(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t hit = hasBelow(w, 0x20) | (w & kHigh) | hasByte(w, '"') | hasByte(w, '\\');
    if (kOutput) hit |= hasByte(w, '<') | hasByte(w, '>') | hasByte(w, '&');
    if (hit) break;
  }
  while (p < end && !special<kOutput>(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | r >> 6));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | r >> 12));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | r >> 18));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

// Escapes one byte that is not plain, or one multi-byte sequence; returns the bytes consumed.
size_t appendEscaped(std::string& out, const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
  if (c >= 0x80) {
    size_t n = runeLen(p, end);
    if (n == 0) {
      out += "\\ufffd";
      return 1;
    }
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      return 3;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    return n;
  }
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
  }
  return 1;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at p (pointing at the backslash), or -1.
int32_t u4(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int32_t r = 0;
  for (int i = 2; i < 6; ++i) {
    int d = hexDigit(p[i]);
    if (d < 0) return -1;
    r = r << 4 | d;
  }
  return r;
}

}  // namespace

// fast_float rather than std::from_chars: libc++ has no from_chars for double. It rounds a
// number too large to ±inf and one too small to ±0 without saying so: the first is refused, the
// second taken as zero.
bool parseDouble(std::string_view text, double& v) {
  const char* end = text.data() + text.size();
  double parsed;
  auto [ptr, ec] = fast_float::from_chars(text.data(), end, parsed);
  if (ec != std::errc() || ptr != end) return false;
  const bool numeral =
      !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                        (text.size() > 1 && std::isdigit(static_cast<unsigned char>(text[1]))));
  if (std::isinf(parsed) && numeral) return false;  // too large; "inf" itself is taken as before
  v = parsed;
  return true;
}

namespace {

template <class T>
void appendDecimal(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

size_t runeLen(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (size_t(end - p) < n || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

void appendString(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  out.push_back('"');
  while (p < end) {
    const char* q = plainRun<true>(p, end);
    out.append(p, q);
    if (q == end) break;
    p = q + appendEscaped(out, reinterpret_cast<const unsigned char*>(q),
                          reinterpret_cast<const unsigned char*>(end));
  }
  out.push_back('"');
}

namespace {

// The shortest digits that read back exactly ({fmt}'s default for a double, which is available
// on every system, unlike std::to_chars for double before macOS 13.3), as a digit string without
// leading or trailing zeros and the exponent of its first digit: 1234.5 is "12345" and 3.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortestDigits(double v) {
  ShortestDigits r;
  r.negative = std::signbit(v);
  if (v == 0) {
    r.digits = "0";
    return r;
  }
  const std::string text = fmt::format("{}", std::fabs(v));  // "123.45", "1e-07", "1.5e+300"
  const size_t e = text.find('e');
  const std::string_view mantissa = std::string_view(text).substr(0, e);
  int exp = 0;
  if (e != std::string::npos)
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  const size_t point = mantissa.find('.');
  const size_t intDigits = point == std::string_view::npos ? mantissa.size() : point;
  for (char c : mantissa) {
    if (c != '.') r.digits.push_back(c);
  }
  const size_t lead = r.digits.find_first_not_of('0');
  r.digits.erase(0, lead);
  r.digits.erase(r.digits.find_last_not_of('0') + 1);
  r.exponent = int(intDigits) - 1 - int(lead) + exp;
  return r;
}

}  // namespace

// Go's float notation: the shortest digits that read back exactly, in positional form, or
// in exponent form (e-7, e+21) below 1e-6 and from 1e21 on.
void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  const auto [negative, digits, exp] = shortestDigits(v);
  if (negative) out.push_back('-');
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(size_t(-exp - 1), '0');
    out += digits;
  } else if (size_t(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(size_t(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, exp + 1);
    out.push_back('.');
    out.append(digits, exp + 1);
  }
}

void appendInt(std::string& out, int64_t v) { appendDecimal(out, v); }
void appendUint(std::string& out, uint64_t v) { appendDecimal(out, v); }

void appendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: appendInt(out, v.get_int64()); break;
    case boost::json::kind::uint64: appendUint(out, v.get_uint64()); break;
    case boost::json::kind::double_: appendFloat(out, v.get_double()); break;
    case boost::json::kind::string: appendString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      // Go writes map keys sorted.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        appendString(out, members[i]->key());
        out.push_back(':');
        appendValue(out, members[i]->value());
      }
      out.push_back('}');
      break;
    }
  }
}

bool appendCompact(std::string& out, std::string_view raw, int depth) {
  Reader check(raw);
  if (!check.skipValue(depth, true) || !check.atEnd()) return false;
  const size_t mark = out.size();
  auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  auto* end = p + raw.size();
  bool inString = false;
  while (p < end) {
    const unsigned char c = *p;
    if (!inString) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(char(c));
      inString = c == '"';
      ++p;
    } else if (c == '\\') {
      // Escapes are kept as written, except a lone surrogate: strict readers refuse it, and
      // Go reads it as U+FFFD anyway.
      size_t n = 2;
      const auto* s = reinterpret_cast<const char*>(p);
      const auto* e = reinterpret_cast<const char*>(end);
      if (int32_t r = u4(s, e); r >= 0xD800 && r < 0xE000) {
        int32_t r2 = u4(s + 6, e);
        n = r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000 ? 12 : 0;
      }
      if (n == 0) {
        out += "\\ufffd";
        p += 6;
      } else {
        out.append(s, n);
        p += n;
      }
    } else if (c == '"') {
      out.push_back('"');
      inString = false;
      ++p;
    } else if (special<true>(c)) {  // raw controls cannot occur: the text was validated
      p += appendEscaped(out, p, end);
    } else {
      out.push_back(char(c));
      ++p;
    }
  }
  // Kept as written, a number is not normalised: one that a strict reader still refuses
  // (an exponent beyond its range) must not reach the peers.
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  boost::system::error_code ec;
  boost::json::parse(std::string_view(out).substr(mark), ec, {}, opts);
  if (ec) {
    out.resize(mark);
    return false;
  }
  return true;
}

// ---- Reader ----

char Reader::peek() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  return p_ < end_ ? *p_ : 0;
}

bool Reader::fail(std::string_view what) {
  if (error_.empty()) error_ = what;
  return false;
}

bool Reader::expect(char c) {
  if (peek() != c) return fail(p_ == end_ ? "неожиданный конец JSON" : "синтаксическая ошибка JSON");
  ++p_;
  return true;
}

bool Reader::literal(std::string_view word) {
  if (size_t(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
    return fail("синтаксическая ошибка JSON");
  p_ += word.size();
  return true;
}

bool Reader::checkDepth(int depth) { return depth <= kMaxDepth || fail("слишком глубокая вложенность JSON"); }

bool Reader::null() {
  if (peek() != 'n') return false;
  return literal("null");
}

bool Reader::boolean(bool& v) {
  char c = peek();
  if (c == 't') return literal("true") && (v = true, true);
  if (c == 'f') return literal("false") && (v = false, true);
  return fail("ожидалось логическое значение");
}

bool Reader::number(Number& n) {
  char c = peek();
  if (c != '-' && (c < '0' || c > '9')) return fail("ожидалось число");
  const char* start = p_;
  auto digits = [&] {
    const char* s = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > s;
  };
  n.negative = *p_ == '-';
  if (n.negative) ++p_;
  if (p_ < end_ && *p_ == '0') {
    ++p_;
  } else if (!digits()) {
    return fail("синтаксическая ошибка в числе");
  }
  n.integer = true;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    n.integer = false;
    if (!digits()) return fail("синтаксическая ошибка в числе");
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    n.integer = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (!digits()) return fail("синтаксическая ошибка в числе");
  }
  n.text = std::string_view(start, p_ - start);
  return true;
}

bool Reader::string(std::string& out) {
  if (!expect('"')) return false;
  out.clear();
  while (p_ < end_) {
    const char* q = plainRun<false>(p_, end_);
    out.append(p_, q);
    p_ = q;
    if (p_ == end_) break;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return fail("управляющий символ в строке JSON");
    if (c >= 0x80) {
      size_t n =
          runeLen(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        out += kReplacement;  // as Go reads invalid UTF-8
        ++p_;
      } else {
        out.append(p_, n);
        p_ += n;
      }
      continue;
    }
    // A backslash.
    if (end_ - p_ < 2) break;
    switch (p_[1]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        int32_t r = u4(p_, end_);
        if (r < 0) return fail("неверная escape-последовательность в строке JSON");
        if (r >= 0xD800 && r < 0xE000) {
          // A surrogate pair makes one character; a lone surrogate reads as U+FFFD (as in Go).
          int32_t r2 = u4(p_ + 6, end_);
          if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
            appendRune(out, 0x10000 + ((uint32_t(r) - 0xD800) << 10) + (uint32_t(r2) - 0xDC00));
            p_ += 12;
            continue;
          }
          r = 0xFFFD;
        }
        appendRune(out, uint32_t(r));
        p_ += 6;
        continue;
      }
      default: return fail("неверная escape-последовательность в строке JSON");
    }
    p_ += 2;
  }
  return fail("неожиданный конец JSON");
}

bool Reader::key(std::string& scratch, std::string_view& k) {
  if (peek() != '"') return fail("ожидался ключ");
  const char* start = p_ + 1;
  const char* q = plainRun<false>(start, end_);
  if (q < end_ && *q == '"') {  // the usual case: nothing to unescape
    k = std::string_view(start, q - start);
    p_ = q + 1;
    return true;
  }
  if (!string(scratch)) return false;
  k = scratch;
  return true;
}

bool Reader::base64String(std::string& out) {
  if (!expect('"')) return false;
  const auto* q = static_cast<const char*>(std::memchr(p_, '"', end_ - p_));
  if (!q) return fail("неожиданный конец JSON");
  // No escape before the first quote: that quote ends the string, and Base64's alphabet
  // check also refuses every byte JSON would not allow raw.
  if (!std::memchr(p_, '\\', q - p_)) {
    std::string_view body(p_, q - p_);
    p_ = q + 1;
    return decodeBase64(body, out) || fail("неверный Base64");
  }
  --p_;
  std::string text;
  return string(text) && (decodeBase64(text, out) || fail("неверный Base64"));
}

bool Reader::skipValue(int depth, bool finiteNumbers) {
  switch (peek()) {
    case '{': return object(depth, [&](std::string_view) { return skipValue(depth + 1, finiteNumbers); });
    case '[': return array(depth, [&] { return skipValue(depth + 1, finiteNumbers); });
    case '"': {
      std::string scratch;
      return string(scratch);
    }
    case 't':
    case 'f': {
      bool b;
      return boolean(b);
    }
    case 'n': return null();
    default: {
      Number n;
      double d;
      return number(n) && (!finiteNumbers || parseDouble(n.text, d) || fail("число вне диапазона"));
    }
  }
}

bool Reader::value(boost::json::value& v, int depth) {
  switch (peek()) {
    case '{': {
      auto& o = v.emplace_object();
      return object(depth, [&](std::string_view k) {
        boost::json::value member;
        if (!value(member, depth + 1)) return false;
        o.insert_or_assign(k, std::move(member));  // the last duplicate wins
        return true;
      });
    }
    case '[': {
      auto& a = v.emplace_array();
      return array(depth, [&] { return value(a.emplace_back(nullptr), depth + 1); });
    }
    case '"': {
      std::string s;
      if (!string(s)) return false;
      v.emplace_string().assign(s.data(), s.size());
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!boolean(b)) return false;
      v = b;
      return true;
    }
    case 'n': v = nullptr; return null();
    default: {
      Number n;
      if (!number(n)) return false;
      const char* b = n.text.data();
      const char* e = b + n.text.size();
      if (n.integer) {
        int64_t i;
        // "-0" stays a double: an integer would drop the sign that the encoder writes back.
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && !(i == 0 && n.negative))
          return v = i, true;
        uint64_t u;
        if (!n.negative)
          if (auto r = std::from_chars(b, e, u); r.ec == std::errc()) return v = u, true;
      }
      double d;
      if (!parseDouble(n.text, d)) return fail("число вне диапазона");
      v = d;
      return true;
    }
  }
}

}  // namespace proto::json
