#include "internal/webrtc/adapt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace webrtcstream {
namespace {

using std::chrono::milliseconds;

// One feedback event at a time on a script, each followed by the rate it must leave.
enum Kind { kPLI, kRR, kREMB, kBusy };
struct Step {
  int atMs;
  Kind kind;
  double value;  // fraction lost (RR), estimate (REMB); unused otherwise
  int rate;      // the current rate after the step
  bool accepted = true;  // PLI: whether the key-frame limit let it through
};
struct Case {
  const char* name;
  int start;
  std::vector<Step> steps;
};

const Case kCases[] = {
    {"three picture losses 600 ms apart lower the rate; the next decrease waits 1.5 s",
     1'800'000,
     {{0, kPLI, 0, 1'800'000},
      {600, kPLI, 0, 1'800'000},
      {1200, kPLI, 0, 1'350'000},
      {1800, kPLI, 0, 1'350'000},
      {2400, kPLI, 0, 1'350'000},
      {3000, kPLI, 0, 1'012'500}}},
    {"a picture loss 200 ms after another is refused and not counted",
     1'800'000,
     {{0, kPLI, 0, 1'800'000},
      {200, kPLI, 0, 1'800'000, false},
      {700, kPLI, 0, 1'800'000},
      {1300, kPLI, 0, 1'350'000}}},
    {"picture losses spread over more than 5 s never add up to three",
     1'800'000,
     {{0, kPLI, 0, 1'800'000}, {2600, kPLI, 0, 1'800'000}, {5200, kPLI, 0, 1'800'000}, {7800, kPLI, 0, 1'800'000}}},
    {"loss 13/256 at 700 000 stops at the floor, and at the floor nothing changes",
     700'000,
     {{0, kRR, 13, 600'000}, {2000, kRR, 200, 600'000}}},
    {"loss decreases are 1.5 s apart; loss 3..12 changes nothing",
     1'800'000,
     {{0, kRR, 13, 1'350'000}, {1000, kRR, 20, 1'350'000}, {1500, kRR, 20, 1'012'500}, {5000, kRR, 12, 1'012'500}}},
    {"clean reports climb every 3 s to the ceiling",
     1'400'000,
     {{0, kRR, 0, 1'600'000},
      {2999, kRR, 0, 1'600'000},
      {3000, kRR, 0, 1'828'571},
      {6000, kRR, 2, 2'089'795},
      {9000, kRR, 0, 2'388'337},
      {12000, kRR, 0, 2'500'000},
      {15000, kRR, 0, 2'500'000}}},
    {"no climb within 4 s of an accepted picture loss",
     1'400'000,
     {{0, kPLI, 0, 1'400'000}, {3999, kRR, 0, 1'400'000}, {4000, kRR, 0, 1'600'000}}},
    {"a low estimate on a busy stream without recent loss stops at 1.2 Mbit/s and blocks climbing for 10 s",
     1'800'000,
     {{0, kBusy, 0, 1'800'000},
      {2000, kREMB, 900'000, 1'200'000},
      {9000, kRR, 0, 1'200'000},
      {11999, kREMB, 2'500'000, 1'200'000},
      {12000, kRR, 0, 1'371'428}}},
    {"with loss marked 5 s before, a low estimate is taken as it is",
     1'800'000,
     {{0, kRR, 8, 1'800'000}, {4500, kBusy, 0, 1'800'000}, {5000, kREMB, 900'000, 900'000}}},
    {"a loss marked more than 10 s before no longer counts",
     1'800'000,
     {{0, kRR, 8, 1'800'000}, {9500, kBusy, 0, 1'800'000}, {10001, kREMB, 900'000, 1'200'000}}},
    {"a low estimate while the screen is still is ignored",
     1'800'000,
     {{0, kREMB, 900'000, 1'800'000}}},
    {"an estimate inside the dead band does nothing; above it the rate climbs at most 250 000 every 2 s",
     1'800'000,
     {{0, kREMB, 1'750'000, 1'800'000},
      {0, kREMB, 2'000'000, 1'800'000},
      {0, kREMB, 2'100'000, 2'050'000},
      {1999, kREMB, 2'500'000, 2'050'000},
      {2000, kREMB, 2'500'000, 2'300'000}}},
    {"estimates beyond the limits are clamped, also one of 2^81",
     1'800'000,
     {{0, kREMB, 5'000'000, 2'050'000}, {2000, kREMB, std::ldexp(1.0, 81), 2'300'000}}},
    {"an estimate of 100 000 counts as 600 000",
     1'800'000,
     {{0, kRR, 8, 1'800'000}, {0, kBusy, 0, 1'800'000}, {2000, kREMB, 100'000, 600'000}}},
};

TEST(Adaptation, EdgeCases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Adaptation a(c.start);
    const base::TimePoint t0 = base::TimePoint() + std::chrono::hours(1);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(testing::Message() << "at " << s.atMs << " ms");
      const auto now = t0 + milliseconds(s.atMs);
      switch (s.kind) {
        case kPLI: {
          bool allowed = a.keyframeAllowed(false, now);
          EXPECT_EQ(allowed, s.accepted);
          if (allowed) a.onPLI(now);
          break;
        }
        case kRR:
          a.onReceiverReport(int(s.value), now);
          break;
        case kREMB:
          a.onREMB(s.value, now);
          break;
        case kBusy:  // ten frames of 20 kB in the last 3 s
          for (int i = 9; i >= 0; --i) a.recordSent(20'000, now - milliseconds(100 * i));
          break;
      }
      EXPECT_EQ(a.current(), s.rate);
    }
  }
}

TEST(Adaptation, ChangesAreReportedOnlyWhenTheRateMoves) {
  Adaptation a(1'400'000);
  const auto t = base::TimePoint() + std::chrono::hours(1);
  EXPECT_EQ(a.onReceiverReport(0, t), 1'600'000);
  EXPECT_EQ(a.onReceiverReport(0, t + milliseconds(100)), std::nullopt);
  EXPECT_EQ(a.onREMB(std::nan(""), t), std::nullopt);
  EXPECT_EQ(a.onREMB(-5, t), std::nullopt);
}

TEST(Adaptation, QuietNeedsSixSamplesAndEnoughBytesInThreeSeconds) {
  struct {
    int samples, bytesEach, ageMs;  // ageMs: how old the oldest sample is
    bool lowered;
  } cases[] = {
      {6, 20'000, 500, true},     // 120 000 bytes in six frames: busy
      {5, 30'000, 500, false},    // too few frames
      {10, 11'000, 500, false},   // too few bytes
      {6, 20'000, 3000, false},   // the oldest is exactly 3 s old: gone
      {7, 20'000, 2990, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.samples << " x " << c.bytesEach << ", oldest " << c.ageMs << " ms");
    Adaptation a(1'800'000);
    const auto now = base::TimePoint() + std::chrono::hours(1);
    for (int i = 0; i < c.samples; ++i) {
      a.recordSent(c.bytesEach, now - milliseconds(c.ageMs) + milliseconds(i * c.ageMs / std::max(c.samples, 1)));
    }
    a.onREMB(900'000, now);
    EXPECT_EQ(a.current() != 1'800'000, c.lowered);
  }
}

TEST(Adaptation, ForcedKeyframesBypassAndKeepTheLimit) {
  Adaptation a(1'800'000);
  const auto t = base::TimePoint() + std::chrono::hours(1);
  EXPECT_TRUE(a.keyframeAllowed(false, t));
  EXPECT_TRUE(a.keyframeAllowed(true, t + milliseconds(100)));
  EXPECT_FALSE(a.keyframeAllowed(false, t + milliseconds(500)));  // measured from t, not t + 100
  EXPECT_TRUE(a.keyframeAllowed(false, t + milliseconds(501)));
}

}  // namespace
}  // namespace webrtcstream
