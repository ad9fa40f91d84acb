#include "internal/ws/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "internal/base/text.h"

namespace ws::detail {

void maskBytes(char* dst, const char* src, size_t n, const uint8_t key[4]) {
  // 16-byte vectors (SSE2 / NEON through the compiler's vector extension), four at a time.
  typedef uint8_t V __attribute__((vector_size(16)));
  uint8_t rep[16];
  for (int i = 0; i < 16; ++i) rep[i] = key[i & 3];
  V k;
  std::memcpy(&k, rep, sizeof k);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    V a, b, c, d;
    std::memcpy(&a, src + i, 16);
    std::memcpy(&b, src + i + 16, 16);
    std::memcpy(&c, src + i + 32, 16);
    std::memcpy(&d, src + i + 48, 16);
    a ^= k, b ^= k, c ^= k, d ^= k;
    std::memcpy(dst + i, &a, 16);
    std::memcpy(dst + i + 16, &b, 16);
    std::memcpy(dst + i + 32, &c, 16);
    std::memcpy(dst + i + 48, &d, 16);
  }
  for (; i + 16 <= n; i += 16) {
    V a;
    std::memcpy(&a, src + i, 16);
    a ^= k;
    std::memcpy(dst + i, &a, 16);
  }
  // i is a multiple of 16 here, so the key phase of the tail starts at 0.
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ key[i & 3]);
}

size_t encodeHeader(uint8_t* out, uint8_t opcode, bool fin, uint64_t length, const uint8_t* key) {
  size_t n = 0;
  out[n++] = static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0f));
  const uint8_t maskBit = key ? 0x80 : 0;
  if (length <= 125) {
    out[n++] = static_cast<uint8_t>(maskBit | length);
  } else if (length <= 0xffff) {
    out[n++] = maskBit | 126;
    out[n++] = static_cast<uint8_t>(length >> 8);
    out[n++] = static_cast<uint8_t>(length);
  } else {
    out[n++] = maskBit | 127;
    for (int s = 56; s >= 0; s -= 8) out[n++] = static_cast<uint8_t>(length >> s);
  }
  if (key) {
    std::memcpy(out + n, key, 4);
    n += 4;
  }
  return n;
}

base::Status BufferedReader::fill() {
  auto r = src_.readSome(buf_.get(), kSize);
  if (!r) return base::fail(r.error());
  pos_ = 0;
  end_ = *r;
  return {};
}

base::Result<size_t> BufferedReader::readSome(char* dst, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == end_) {
    if (n >= kSize) return src_.readSome(dst, n);
    if (auto s = fill(); !s) return base::fail(s.error());
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_.get() + pos_, k);
  pos_ += k;
  return k;
}

base::Status BufferedReader::readFull(char* dst, size_t n) {
  while (n > 0) {
    auto r = readSome(dst, n);
    if (!r) return base::fail(r.error());
    dst += *r;
    n -= *r;
  }
  return {};
}

base::Result<std::string> BufferedReader::readLine(size_t max) {
  std::string line;
  for (;;) {
    if (pos_ == end_) {
      if (auto s = fill(); !s) return base::fail(s.error());
    }
    const char* start = buf_.get() + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    size_t take = nl ? static_cast<size_t>(nl - start) + 1 : end_ - pos_;
    if (line.size() + take > max) return base::fail("ws: response header too large");
    line.append(start, take);
    pos_ += take;
    if (nl) break;
  }
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

base::Result<FrameHeader> readHeader(BufferedReader& br, uint64_t limit, bool rejectMasked,
                                     CloseCode* closeCode) {
  auto violation = [closeCode](CloseCode code, const char* text) {
    if (closeCode) *closeCode = code;
    return base::fail(text);
  };
  uint8_t b[8];
  if (auto s = br.readFull(reinterpret_cast<char*>(b), 2); !s) return base::fail(s.error());
  FrameHeader h;
  h.fin = b[0] & 0x80;
  h.opcode = b[0] & 0x0f;
  // RSV1-3 mean something only under a negotiated extension, and we never offer one.
  if (b[0] & 0x70) return violation(kCloseProtocolError, "ws: reserved bits set");
  h.masked = b[1] & 0x80;
  if (h.masked && rejectMasked) return violation(kCloseProtocolError, "ws: bad masking");
  h.length = b[1] & 0x7f;
  if (h.length >= 126) {
    size_t k = h.length == 126 ? 2 : 8;
    if (auto s = br.readFull(reinterpret_cast<char*>(b), k); !s) return base::fail(s.error());
    h.length = 0;
    for (size_t i = 0; i < k; ++i) h.length = (h.length << 8) | b[i];
  }
  // Unsigned, so a 64-bit length with the top bit set is simply too large.
  if (h.length > limit) return violation(kCloseTooLarge, "ws: message too large");
  if (h.masked) {
    if (auto s = br.readFull(reinterpret_cast<char*>(h.key), 4); !s) return base::fail(s.error());
  }
  return h;
}

char* growUninitialized(std::string& s, size_t n) {
  size_t old = s.size();
#if defined(__cpp_lib_string_resize_and_overwrite)
  // Growth keeps libstdc++'s doubling, so many fragments stay linear. The size is captured
  // rather than taken from the callback: GCC 12 passes the doubled capacity there.
  const size_t want = old + n;
  s.resize_and_overwrite(want, [want](char*, size_t) { return want; });
#else
  s.resize(old + n);
#endif
  return s.data() + old;
}

namespace {

bool knownOpcode(uint8_t op) { return op <= kBinary || (op >= kClose && op <= kPong); }

}  // namespace

bool sendableCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

base::Result<Message> MessageReader::readMessage(uint64_t limit) {
  failure_ = kCloseNone;
  auto m = readFrames(limit);
  if (m && !m->binary && !base::validUTF8(m->payload)) {
    failure_ = kCloseInvalidData;
    return base::fail("ws: invalid UTF-8 in text message");
  }
  return m;
}

base::Result<Message> MessageReader::readFrames(uint64_t limit) {
  auto violation = [this](CloseCode code, std::string text) {
    failure_ = code;
    return base::fail(std::move(text));
  };
  Message msg;
  bool assembling = false;
  for (;;) {
    auto h = readHeader(br_, limit, true, &failure_);
    if (!h) return base::fail(h.error());
    control_.onFrame();
    if (!knownOpcode(h->opcode))
      return violation(kCloseProtocolError, fmt::format("ws: unknown opcode {}", h->opcode));
    if (h->opcode >= kClose) {
      // §5.5: control frames are never fragmented and carry at most 125 bytes.
      if (!h->fin || h->length > kMaxControlPayload) return violation(kCloseProtocolError, "ws: bad control frame");
      char payload[kMaxControlPayload];
      size_t n = static_cast<size_t>(h->length);
      if (auto s = br_.readFull(payload, n); !s) return base::fail(s.error());
      if (h->opcode == kClose) {
        uint16_t code = kCloseNone;
        if (n == 1) return violation(kCloseProtocolError, "ws: bad close frame");
        if (n >= 2) {
          code = static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]));
          if (!sendableCloseCode(code)) return violation(kCloseProtocolError, fmt::format("ws: bad close code {}", code));
          if (!base::validUTF8(std::string_view(payload + 2, n - 2)))
            return violation(kCloseInvalidData, "ws: invalid UTF-8 in close reason");
        }
        control_.onClose(code);
        return base::fail("EOF");
      }
      if (h->opcode == kPing) control_.onPing(std::string_view(payload, n));
      continue;
    }
    if (h->opcode == kContinuation) {
      if (!assembling) return violation(kCloseProtocolError, "ws: unexpected continuation frame");
      if (msg.payload.size() + h->length > limit) return violation(kCloseTooLarge, "ws: message too large");
    } else {
      if (assembling) return violation(kCloseProtocolError, "ws: unexpected data frame during continuation");
      msg.binary = h->opcode == kBinary;
      assembling = true;
    }
    size_t n = static_cast<size_t>(h->length);
    if (n > 0) {
      char* dst = growUninitialized(msg.payload, n);
      if (auto s = br_.readFull(dst, n); !s) return base::fail(s.error());
    }
    if (h->fin) return msg;
  }
}

}  // namespace ws::detail
