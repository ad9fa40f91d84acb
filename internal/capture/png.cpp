#include "internal/capture/png.h"

#include <zlib.h>

#include <string_view>

namespace agent {
namespace {

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xFF));
}

void chunk(std::string& out, std::string_view type, std::string_view body) {
  put32(out, uint32_t(body.size()));
  const size_t start = out.size();
  out.append(type);
  out.append(body);
  const auto* p = reinterpret_cast<const Bytef*>(out.data() + start);
  put32(out, uint32_t(crc32(crc32(0, nullptr, 0), p, uInt(out.size() - start))));
}

}  // namespace

std::string encodePNG(const uint8_t* rgba, int width, int height) {
  if (!rgba || width <= 0 || height <= 0 || width > 4096 || height > 4096) return {};
  // Each row starts with its filter type: 0, none.
  const size_t row = size_t(width) * 4;
  std::string raw;
  raw.reserve((row + 1) * size_t(height));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgba) + row * size_t(y), row);
  }
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                uLong(raw.size()), Z_BEST_SPEED) != Z_OK) {
    return {};
  }
  packed.resize(packedSize);

  std::string header;
  put32(header, uint32_t(width));
  put32(header, uint32_t(height));
  header += std::string_view("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace agent
