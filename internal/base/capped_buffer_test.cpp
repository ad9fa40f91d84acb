#include "internal/base/capped_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/scope_exit.h"

namespace base {
namespace {

TEST(CappedBuffer, KeepsTheFirstBytesAndTakesEverything) {
  struct Case {
    const char* name;
    size_t cap;
    std::vector<std::string> chunks;
    std::string kept;
    bool dropped;
  };
  const Case kCases[] = {
      {"under the cap", 10, {"abc", "de"}, "abcde", false},
      {"exactly the cap", 5, {"abc", "de"}, "abcde", false},
      {"cut inside a chunk", 5, {"abc", "defgh"}, "abcde", true},
      {"after the cap", 3, {"abc", "d", ""}, "abc", true},
      {"empty chunks", 3, {"", "", "ab"}, "ab", false},
      {"no room at all", 0, {"x"}, "", true},
      {"one large chunk", 4, {std::string(1 << 20, 'z')}, "zzzz", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CappedBuffer b(c.cap);
    for (const auto& chunk : c.chunks) EXPECT_EQ(b.append(chunk), chunk.size());
    EXPECT_EQ(b.view(), c.kept);
    EXPECT_EQ(b.size(), c.kept.size());
    EXPECT_EQ(b.dropped(), c.dropped);
    EXPECT_EQ(std::move(b).take(), c.kept);
  }
}

TEST(ScopeExit, RunsOnEveryWayOutUnlessReleased) {
  int runs = 0;
  { ScopeExit g([&] { ++runs; }); }
  EXPECT_EQ(runs, 1);
  try {
    ScopeExit g([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 2);
  {
    ScopeExit g([&] { ++runs; });
    g.release();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace base
