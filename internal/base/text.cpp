#include "internal/base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr const char* kEllipsis = "\u2026";
constexpr const char* kHex = "0123456789abcdef";

inline unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

inline bool asciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// Length of the well-formed UTF-8 sequence starting at p (p[0] >= 0x80, n bytes available), or 0
// when it is invalid: bad lead byte, overlong form, surrogate, above U+10FFFF or truncated.
inline size_t seqLen(const unsigned char* p, size_t n) {
  unsigned char b = p[0];
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len;
  if (b < 0xC2) {
    return 0;  // continuation byte or overlong two-byte lead
  } else if (b < 0xE0) {
    len = 2;
  } else if (b < 0xF0) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;       // overlong
    else if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b < 0xF5) {
    len = 4;
    if (b == 0xF0) lo = 0x90;       // overlong
    else if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

inline bool hasHighBit(uint64_t w) { return (w & 0x8080808080808080ull) != 0; }

// Index of the first byte at or after i that starts an invalid sequence, or s.size(). Skips ASCII
// eight bytes at a time: command output is mostly ASCII and runs through here megabytes at once.
size_t firstInvalid(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < n) {
    while (n - i >= 16) {
      uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (hasHighBit(a | b)) break;
      i += 16;
    }
    while (i < n && p[i] < 0x80) ++i;
    // Validate a run of non-ASCII characters (Cyrillic text has no ASCII between letters).
    while (i < n && p[i] >= 0x80) {
      size_t len = seqLen(p + i, n - i);
      if (len == 0) return i;
      i += len;
    }
  }
  return n;
}

// Go's utf8.DecodeLastRune: the code point ending at s.size() and its length.
char32_t decodeLastRune(std::string_view s, size_t& len) {
  size_t end = s.size();
  if (byteAt(s, end - 1) < 0x80) {
    len = 1;
    return byteAt(s, end - 1);
  }
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (byteAt(s, start) & 0xC0) == 0x80) --start;
  size_t i = start;
  char32_t r = decodeRune(s.substr(0, end), i);
  if (i != end) {
    len = 1;
    return kReplacement;
  }
  len = end - start;
  return r;
}

// Go's unicode.IsPrint for code points above ASCII, approximated: everything is printable except
// these ranges (C1 controls, spaces other than U+0020, line and paragraph separators, format
// characters, surrogates, private use, noncharacters and the large unassigned blocks).
struct Range {
  char32_t lo, hi;
};
constexpr Range kNonPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x1FFFE, 0x1FFFF}, {0x2FA1E, 0x2FFFF}, {0x3134B, 0x3134F}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

constexpr bool disjointAndSorted() {
  for (size_t k = 0; k < std::size(kNonPrintable); ++k) {
    if (kNonPrintable[k].lo > kNonPrintable[k].hi) return false;
    if (k > 0 && kNonPrintable[k - 1].hi >= kNonPrintable[k].lo) return false;
  }
  return true;
}
static_assert(disjointAndSorted(), "isPrint searches the table by binary search");

bool isPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return c > it->hi;
}

void appendHex(std::string& out, char32_t c, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

}  // namespace

bool isSpace(char32_t c) {
  if (c < 0x80) return asciiSpace(static_cast<unsigned char>(c));
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

char32_t decodeRune(std::string_view s, size_t& i) {
  if (i >= s.size()) return kReplacement;  // nothing to decode; i stays put
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (p[0] < 0x80) {
    ++i;
    return p[0];
  }
  size_t len = seqLen(p, s.size() - i);
  if (len == 0) {
    ++i;
    return kReplacement;
  }
  i += len;
  switch (len) {
    case 2:
      return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
  }
}

void appendRune(std::string& out, char32_t c) {
  if (c > kMaxRune || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    if (byteAt(s, i) < 0x80) {
      ++i;
    } else {
      decodeRune(s, i);
    }
  }
  return count;
}

std::string_view trimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (byteAt(s, i) < 0x80) {
      if (!asciiSpace(byteAt(s, i))) break;
      ++i;
    } else {
      size_t next = i;
      if (!isSpace(decodeRune(s, next))) break;
      i = next;
    }
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    size_t len;
    if (!isSpace(decodeLastRune(s, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;  // start of the field being read
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    bool space;
    if (byteAt(s, i) < 0x80) {
      space = asciiSpace(byteAt(s, i));
      ++i;
    } else {
      space = isSpace(decodeRune(s, i));
    }
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string shortText(std::string_view s, size_t n) {
  std::string line;
  line.reserve(s.size());
  for (auto f : fields(s)) {
    if (!line.empty()) line += ' ';
    line += f;
  }
  if (runeCount(line) <= n) return line;
  // Re-encoded rune by rune, so an invalid byte in the kept part becomes U+FFFD.
  std::string out;
  size_t i = 0;
  for (size_t k = 0; k < n; ++k) appendRune(out, decodeRune(line, i));
  out += kEllipsis;
  return out;
}

std::string maskSessionCode(std::string_view code) {
  code = trimSpace(code);
  if (code.size() <= 2) return "***";
  std::string out(code.size() - 2, '*');
  out += code.substr(code.size() - 2);
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char b = byteAt(s, i);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b >= 0x20 && b < 0x7F) {
            out += static_cast<char>(b);
          } else {
            out += "\\x";
            appendHex(out, b, 2);
          }
      }
      continue;
    }
    size_t start = i;
    char32_t r = decodeRune(s, i);
    if (i - start == 1) {  // invalid byte
      out += "\\x";
      appendHex(out, b, 2);
    } else if (isPrint(r)) {
      out.append(s.substr(start, i - start));
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

std::string_view cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // Find the lead byte of the character that straddles the cut, if any: at most 3 bytes back.
  size_t p = maxBytes;
  size_t lim = maxBytes >= 3 ? maxBytes - 3 : 0;
  while (p > lim && (byteAt(s, p) & 0xC0) == 0x80) --p;
  size_t i = p;
  decodeRune(s, i);
  if (i - p > 1 && i > maxBytes) return s.substr(0, p);
  return s.substr(0, maxBytes);
}

bool validUTF8(std::string_view s) { return firstInvalid(s, 0) == s.size(); }

void copyToCBuffer(std::string_view text, std::string_view fallback, char* buf, int size) {
  if (!buf || size < 1) return;
  const std::string_view t = cutUTF8(validUTF8(text) ? text : fallback, size_t(size - 1));
  std::memcpy(buf, t.data(), t.size());
  buf[t.size()] = 0;
}

std::string toValidUTF8(std::string_view s) {
  size_t bad = firstInvalid(s, 0);
  if (bad == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (true) {
    out.append(s.substr(i, bad - i));
    if (bad == s.size()) break;
    out += "\uFFFD";
    // One replacement for the whole run of bytes that do not start a valid sequence.
    i = bad + 1;
    while (i < s.size() && p[i] >= 0x80 && seqLen(p + i, s.size() - i) == 0) ++i;
    bad = firstInvalid(s, i);
  }
  return out;
}

bool isInvisibleFormat(char32_t c) {
  if (c < 0x80) return false;
  if (c <= 0x9F) return true;  // C1 controls
  switch (c) {
    case 0x061C:  // Arabic letter mark
    case 0x180E:  // Mongolian vowel separator
    case 0xFEFF:  // zero-width no-break space
      return true;
    default:
      return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
             (c >= 0x2066 && c <= 0x206F) || (c >= 0xFFF9 && c <= 0xFFFB);
  }
}

bool hasInvisibleFormat(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (byteAt(s, i) < 0x80) {
      ++i;
    } else if (isInvisibleFormat(decodeRune(s, i))) {
      return true;
    }
  }
  return false;
}

std::string sanitizeLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = byteAt(s, i);
    if (b < 0x80) {
      out += (b < 0x20 || b == 0x7F) ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    const size_t at = i;
    const char32_t c = decodeRune(s, i);
    if (isInvisibleFormat(c)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += "0123456789ABCDEF"[(c >> shift) & 0xF];
    } else {
      out.append(s.substr(at, i - at));  // an invalid byte is kept as it is
    }
  }
  return out;
}

std::string boundText(std::string_view s, size_t maxBytes) { return boundText(s, maxBytes, s.size()); }

std::string boundText(std::string_view s, size_t maxBytes, size_t wholeSize) {
  if (s.size() <= maxBytes && wholeSize <= maxBytes) return std::string(s);
  std::string out(cutUTF8(s, maxBytes));
  out += kEllipsis;
  out += "(обрезано, ";
  out += std::to_string(wholeSize);
  out += " байт)";
  return out;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      char c = s[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      continue;
    }
    const size_t at = i;
    char32_t c = decodeRune(s, i);
    if (c == 0xFFFD && i == at + 1) {  // an invalid byte stays as it is
      out += s[at];
      continue;
    }
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F)) {
      c += 32;
    } else if (c >= 0x400 && c <= 0x40F) {
      c += 80;
    }
    appendRune(out, c);
  }
  return out;
}

uint64_t fnv1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace base
