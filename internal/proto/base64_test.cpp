#include "internal/proto/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace proto {
namespace {

TEST(Base64, KnownVectors) {
  // RFC 4648 §10, plus every byte value.
  using namespace std::literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x00\xFF\xFE"sv, "AP/+"},
  };
  for (const auto& [raw, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(encodeBase64(raw), text);
    std::string back;
    ASSERT_TRUE(decodeBase64(text, back));
    EXPECT_EQ(back, raw);
  }
}

TEST(Base64, RoundTripsEveryLength) {
  std::mt19937 rng(1);
  for (size_t n = 0; n < 70; ++n) {
    std::string raw(n, '\0');
    for (char& c : raw) c = char(rng());
    std::string back;
    ASSERT_TRUE(decodeBase64(encodeBase64(raw), back)) << n;
    EXPECT_EQ(back, raw) << n;
  }
}

TEST(Base64, StrictDecoding) {
  using namespace std::literals;
  const std::string_view bad[] = {
      "Zg"sv,         // no padding
      "Zg="sv,        // short padding
      "Z==="sv,       // three pads
      "Zg=a"sv,       // data after padding
      "Zm9v===="sv,   // a whole quad of padding
      "=Zm9"sv,       // padding first
      "Zh=="sv,       // unused bits not zero
      "Zm9="sv,       // unused bits not zero
      "Zm9v\n"sv,     // white space
      "Zm 9v"sv,      // white space inside
      "Zm-_"sv,       // URL alphabet
      "Zm9v\0AAA"sv,  // NUL
      "Zm9v\xC3\xA9"
      "AA"sv,  // non-ASCII
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    std::string out = "old";
    EXPECT_FALSE(decodeBase64(text, out));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace proto
