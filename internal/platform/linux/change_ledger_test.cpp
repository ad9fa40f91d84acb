// The capture's account of what changed, per reader, without a display.
#include "internal/platform/linux/change_ledger.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

using Changed = std::optional<Box>;

// One grab as the capture makes it: the report right after it, then the reader's account.
Changed grab(ChangeLedger& l, uint32_t reader, std::optional<Box> drawn, int w = 100, int h = 80,
             bool scaled = false) {
  l.report(drawn);
  Changed changed;
  l.took(reader, w, h, scaled, changed);
  return changed;
}

constexpr Box kA{10, 10, 5, 5}, kB{50, 40, 10, 20}, kAB{10, 10, 50, 50}, kNothing{};

// A reader's box is the union of every report from its last grab on, whoever grabbed in
// between; anything unknown on the way, a scaled picture or a new size leaves it unknown.
TEST(ChangeLedger, EachReaderGetsTheUnionOfTheReportsSinceItsLastPicture) {
  ChangeLedger l;
  const uint32_t source = l.openReader();
  EXPECT_EQ(grab(l, 0, kNothing), std::nullopt) << "no picture before";
  EXPECT_EQ(grab(l, source, kNothing), std::nullopt);
  EXPECT_EQ(grab(l, 0, kNothing), kNothing);

  EXPECT_EQ(grab(l, 0, kA), kA);            // drawn before the relay's grab
  EXPECT_EQ(grab(l, source, kB), kAB);      // the relay's report counts for the source too
  EXPECT_EQ(grab(l, 0, kNothing), kAB);     // and the source's for the relay
  EXPECT_EQ(grab(l, source, kNothing), kB) << "drawn before its last grab, reported after it";

  l.report(kA);  // a peek between grabs
  EXPECT_EQ(grab(l, source, kNothing), kA);

  struct Case {
    const char* what;
    void (*between)(ChangeLedger&, uint32_t reader);
  } cases[] = {
      {"an unknown report", [](ChangeLedger& l, uint32_t) { l.report(std::nullopt); }},
      {"a missed grab", [](ChangeLedger& l, uint32_t r) { l.missed(r); }},
      {"a new connection", [](ChangeLedger& l, uint32_t) { l.forget(); }},
      {"a scaled picture", [](ChangeLedger& l, uint32_t r) { (void)grab(l, r, kNothing, 100, 80, true); }},
      {"another size", [](ChangeLedger& l, uint32_t r) { (void)grab(l, r, kNothing, 200, 80); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)grab(l, source, kNothing);
    (void)grab(l, source, kNothing);
    c.between(l, source);
    EXPECT_EQ(grab(l, source, kNothing), std::nullopt);
    EXPECT_EQ(grab(l, source, kNothing), kNothing) << "known again from the next picture on";
  }
  EXPECT_EQ(grab(l, source, kNothing, 100, 80, true), std::nullopt) << "a scaled picture itself";
}

TEST(ChangeLedger, MayHaveChangedOnlyUntilTheReportsSayNothingWasDrawn) {
  ChangeLedger l;
  const uint32_t r = l.openReader();
  EXPECT_TRUE(l.mayHaveChanged(r)) << "no picture yet";
  (void)grab(l, r, kNothing);
  EXPECT_FALSE(l.mayHaveChanged(r));
  l.report(kNothing);
  EXPECT_FALSE(l.mayHaveChanged(r));
  (void)grab(l, 0, kA);  // drawn, and seen by another reader's grab
  EXPECT_TRUE(l.mayHaveChanged(r));
  (void)grab(l, r, kNothing);
  l.report(std::nullopt);
  EXPECT_TRUE(l.mayHaveChanged(r));
  (void)grab(l, r, kNothing, 100, 80, true);
  EXPECT_TRUE(l.mayHaveChanged(r)) << "nothing holds against a scaled picture";
  EXPECT_TRUE(l.mayHaveChanged(7)) << "not open";
}

// Borrow numbers: the reader in the top 8 bits, then 1, 2, 3, ... of its own; readers are
// reused once closed, and reader 0 always stays.
TEST(ChangeLedger, ReadersAndTheirNumbers) {
  ChangeLedger l;
  std::vector<uint32_t> readers;
  for (uint32_t r; (r = l.openReader()) != 0;) readers.push_back(r);
  ASSERT_EQ(readers.size(), ChangeLedger::kMaxReader);
  EXPECT_EQ(readers.front(), 1u);
  EXPECT_EQ(readers.back(), 255u);

  Changed changed;
  EXPECT_EQ(l.took(0, 1, 1, false, changed), 1u);
  EXPECT_EQ(l.took(255, 1, 1, false, changed), 255u << 24 | 1);
  EXPECT_EQ(l.took(0, 1, 1, false, changed), 2u);
  EXPECT_EQ(l.took(255, 1, 1, false, changed), 255u << 24 | 2);

  l.closeReader(0);
  EXPECT_TRUE(l.isOpen(0));
  l.closeReader(3);
  EXPECT_FALSE(l.isOpen(3));
  EXPECT_EQ(l.openReader(), 3u);
  EXPECT_EQ(l.took(3, 1, 1, false, changed), 3u << 24 | 1) << "a new reader starts at 1";
}

}  // namespace
}  // namespace platform
