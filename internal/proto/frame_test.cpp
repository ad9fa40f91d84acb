#include "internal/proto/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace proto {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(char(b));
  return s;
}

TEST(Frame, WholeFrameHeader) {
  // 1280 × 800 JPEG of a 1440 × 900 point display, sequence 7; the patch fields are ignored.
  std::string jpeg = "\xFF\xD8jpeg\xFF\xD9";
  std::string f = EncodeBinaryFrame(1440, 900, 1280, 800, 11, 12, 13, 14, false, 7, jpeg);
  EXPECT_EQ(f, "MMF1" + bytes({0x05, 0xA0, 0x03, 0x84, 0x05, 0x00, 0x03, 0x20, 0, 0, 0, 7}) + jpeg);
  EXPECT_EQ(f.size(), kFrameHeaderSize + jpeg.size());
}

TEST(Frame, PatchHeader) {
  struct Case {
    const char* name;
    uint16_t frameW, frameH;
    std::string sizes;  // frameW, frameH as written
  } cases[] = {
      {"frame size given", 1920, 1080, bytes({0x07, 0x80, 0x04, 0x38})},
      {"frame size 0 means the patch size", 0, 0, bytes({0x01, 0x00, 0x00, 0x80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = EncodeBinaryPatchFrame(1440, 900, 256, 128, c.frameW, c.frameH, 0x1234, 0x0102, true,
                                           0xA1B2C3D4, "J");
    EXPECT_EQ(f, "MMF2" + bytes({0x05, 0xA0, 0x03, 0x84}) + c.sizes +
                     bytes({0x12, 0x34, 0x01, 0x02, 0x01, 0x00, 0x00, 0x80, 0xA1, 0xB2, 0xC3, 0xD4}) + "J");
    EXPECT_EQ(f.size(), kPatchHeaderSize + 1);
    // The patch flag of EncodeBinaryFrame selects the same encoding.
    EXPECT_EQ(
        EncodeBinaryFrame(1440, 900, 256, 128, c.frameW, c.frameH, 0x1234, 0x0102, true, 0xA1B2C3D4, "J"), f);
  }
}

TEST(Frame, SizesAreTruncatedTo16Bits) {
  int wide = 65536 + 0x0203;  // what a caller holding int sizes may pass
  std::string f = EncodeBinaryFrame(wide, 1, wide, 1, 0, 0, 0, 0, false, 0, "");
  EXPECT_EQ(f.substr(4, 4), bytes({0x02, 0x03, 0x00, 0x01}));
  EXPECT_EQ(f.size(), kFrameHeaderSize);
}

}  // namespace
}  // namespace proto
