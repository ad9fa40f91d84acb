#include "internal/proto/base64.h"

#include <cstdint>
#include <cstring>

namespace proto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kBad = 1u << 24;  // above every 24-bit group, so one test covers four lookups

struct Tables {
  char pairs[4096][2];   // 12 bits → two characters
  uint32_t dec[4][256];  // character → its 6 bits already shifted into place for positions 0..3
};

constexpr Tables makeTables() {
  Tables t{};
  for (int i = 0; i < 4096; ++i) {
    t.pairs[i][0] = kAlphabet[i >> 6];
    t.pairs[i][1] = kAlphabet[i & 63];
  }
  for (int pos = 0; pos < 4; ++pos)
    for (int c = 0; c < 256; ++c) t.dec[pos][c] = kBad;
  for (uint32_t v = 0; v < 64; ++v) {
    auto c = static_cast<unsigned char>(kAlphabet[v]);
    t.dec[0][c] = v << 18;
    t.dec[1][c] = v << 12;
    t.dec[2][c] = v << 6;
    t.dec[3][c] = v;
  }
  return t;
}

constexpr Tables kT = makeTables();

inline uint32_t quad(const unsigned char* s) {
  return kT.dec[0][s[0]] | kT.dec[1][s[1]] | kT.dec[2][s[2]] | kT.dec[3][s[3]];
}

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  const size_t old = out.size();
  const size_t n = bytes.size();
  const size_t total = old + base64Size(n);
  // The lambda returns our own size: libstdc++ 12 passes it the grown capacity instead.
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = buf + old;
    size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) {
      uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
      std::memcpy(o, kT.pairs[v >> 12], 2);
      std::memcpy(o + 2, kT.pairs[v & 0xFFF], 2);
    }
    if (size_t rest = n - i; rest > 0) {
      uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 63];
      o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      o[3] = '=';
    }
    return total;
  });
}

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

bool decodeBase64(std::string_view text, std::string& out) {
  const size_t n = text.size();
  out.clear();
  if (n % 4 != 0) return false;
  if (n == 0) return true;
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t pad = s[n - 1] != '=' ? 0 : s[n - 2] != '=' ? 1 : 2;
  bool ok = true;
  const size_t size = n / 4 * 3 - pad;
  out.resize_and_overwrite(size, [&](char* o, size_t) {
    uint32_t bad = 0;
    const size_t body = n - 4;  // every quad but the last holds three bytes
    for (size_t i = 0; i < body; i += 4, o += 3) {
      uint32_t v = quad(s + i);
      bad |= v;
      o[0] = char(v >> 16);
      o[1] = char(v >> 8);
      o[2] = char(v);
    }
    const unsigned char* t = s + body;
    uint32_t v = kT.dec[0][t[0]] | kT.dec[1][t[1]];
    if (pad < 2) v |= kT.dec[2][t[2]];
    if (pad < 1) v |= kT.dec[3][t[3]];
    // Canonical form only: the bits the padding stands for must be zero.
    ok = (bad & kBad) == 0 && (v & kBad) == 0 && (pad == 0 || (v & (pad == 1 ? 0xFFu : 0xFFFFu)) == 0);
    o[0] = char(v >> 16);
    if (pad < 2) o[1] = char(v >> 8);
    if (pad < 1) o[2] = char(v);
    return size;
  });
  if (!ok) out.clear();
  return ok;
}

}  // namespace proto
