#include "internal/proto/frame.h"

#include <cstring>
#include <initializer_list>

namespace proto {
namespace {

char* put16(char* p, uint16_t v) {
  p[0] = char(v >> 8);
  p[1] = char(v);
  return p + 2;
}

char* put32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
  return p + 4;
}

// One allocation of exactly header + JPEG, one copy of the JPEG.
std::string build(std::string_view magic, std::initializer_list<uint16_t> fields, uint32_t seq,
                  std::string_view jpeg) {
  std::string out;
  const size_t size = magic.size() + 2 * fields.size() + 4 + jpeg.size();
  out.reserve(size);  // exact: libstdc++ would grow geometrically inside resize_and_overwrite
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    std::memcpy(p, magic.data(), magic.size());
    char* q = p + magic.size();
    for (uint16_t v : fields) q = put16(q, v);
    q = put32(q, seq);
    if (!jpeg.empty()) std::memcpy(q, jpeg.data(), jpeg.size());
    return size;
  });
  return out;
}

}  // namespace

std::string EncodeBinaryFrame(uint16_t logicalW, uint16_t logicalH, uint16_t imageW, uint16_t imageH,
                              uint16_t frameW, uint16_t frameH, uint16_t patchX, uint16_t patchY, bool patch,
                              uint32_t seq, std::string_view jpeg) {
  if (patch)
    return EncodeBinaryPatchFrame(logicalW, logicalH, imageW, imageH, frameW, frameH, patchX, patchY, patch,
                                  seq, jpeg);
  return build("MMF1", {logicalW, logicalH, imageW, imageH}, seq, jpeg);
}

std::string EncodeBinaryPatchFrame(uint16_t logicalW, uint16_t logicalH, uint16_t imageW, uint16_t imageH,
                                   uint16_t frameW, uint16_t frameH, uint16_t patchX, uint16_t patchY, bool,
                                   uint32_t seq, std::string_view jpeg) {
  if (frameW == 0) frameW = imageW;
  if (frameH == 0) frameH = imageH;
  return build("MMF2", {logicalW, logicalH, frameW, frameH, patchX, patchY, imageW, imageH}, seq, jpeg);
}

}  // namespace proto
