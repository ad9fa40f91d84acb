#include "internal/agent/url_query.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(URLQuery, SetQueryParams) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"wss://h/p", "wss://h/p?elevate_code=1+2&elevate_secret=a%26b%3D"},
      {"wss://h:1/p?z=9&b=1&b=2", "wss://h:1/p?b=1&b=2&elevate_code=1+2&elevate_secret=a%26b%3D&z=9"},
      {"wss://h/p?elevate_code=old#frag", "wss://h/p?elevate_code=1+2&elevate_secret=a%26b%3D#frag"},
      {"wss://h/p?bad=%zz&ok=%41", "wss://h/p?elevate_code=1+2&elevate_secret=a%26b%3D&ok=A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = setQueryParams(c.url, {{"elevate_code", "1 2"}, {"elevate_secret", "a&b="}});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  for (std::string bad : {"", "relay", "://h", "ws://h/a b", "w s://h"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(setQueryParams(bad, {{"k", "v"}}));
  }
}

}  // namespace
}  // namespace agent
