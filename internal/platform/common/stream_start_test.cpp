#include "internal/platform/common/stream_start.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

TEST(StreamStart, ADeclinedStartIsTriedOnceMore) {
  using S = StreamStart;
  const struct {
    const char* name;
    std::vector<S> answers;  // what each start returns
    bool keepGoing;          // what the pause answers
    S want;
    int starts;
  } cases[] = {
      {"started", {S::kStarted}, true, S::kStarted, 1},
      {"failed: told at once", {S::kFailed}, true, S::kFailed, 1},
      {"declined once (macOS 15)", {S::kDeclined, S::kStarted}, true, S::kStarted, 2},
      {"declined twice: told, no third try", {S::kDeclined, S::kDeclined, S::kStarted}, true, S::kDeclined, 2},
      {"declined, then another failure", {S::kDeclined, S::kFailed}, true, S::kFailed, 2},
      {"stopped during the pause", {S::kDeclined, S::kStarted}, false, S::kDeclined, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int starts = 0;
    std::vector<std::chrono::milliseconds> pauses;
    const S got = startRetryingDeclined([&] { return c.answers.at(starts++); },
                                        [&](std::chrono::milliseconds d) {
                                          pauses.push_back(d);
                                          return c.keepGoing;
                                        });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(pauses.size(), c.answers[0] == S::kDeclined ? 1u : 0u);
    for (auto d : pauses) EXPECT_EQ(d, kDeclinedRetryPause);
  }
}

}  // namespace
}  // namespace platform
