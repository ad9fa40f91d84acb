#include "internal/capture/dirty.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <memory>
#include <optional>
#include <random>
#include <tuple>

namespace agent {

// Failure messages show rectangles as (x,y,w,h).
inline std::ostream& operator<<(std::ostream& os, const DirtyRect& r) {
  return os << "(" << r.x << "," << r.y << "," << r.w << "," << r.h << ")";
}

namespace {

struct Color {
  uint8_t b, g, r;
};

// A W × H BGRX frame.
struct Frame {
  int W, H;
  std::vector<uint8_t> px;
  Frame(int w, int h, Color c = {0, 0, 0}) : W(w), H(h), px(size_t(w) * h * 4) { fill(0, 0, w, h, c); }
  void fill(int x, int y, int w, int h, Color c) {
    for (int r = y; r < y + h; ++r) {
      for (int col = x; col < x + w; ++col) set(col, r, c);
    }
  }
  void set(int x, int y, Color c) {
    uint8_t* p = &px[(size_t(y) * W + x) * 4];
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 0;
  }
};

struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // BGRX
  Color at(int x, int y) const {
    const uint8_t* p = &px[(size_t(y) * w + x) * 4];
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const std::string& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int sub, cs;
  if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &d.w, &d.h,
                          &sub, &cs) == 0) {
    d.px.resize(size_t(d.w) * d.h * 4);
    if (tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), d.px.data(), d.w,
                      0, d.h, TJPF_BGRX, 0) != 0) {
      d = {};
    }
  }
  tjDestroy(h);
  return d;
}

::testing::AssertionResult near(Color got, Color want, int tol = 6) {
  auto ok = [&](int a, int b) { return std::abs(a - b) <= tol; };
  if (ok(got.b, want.b) && ok(got.g, want.g) && ok(got.r, want.r)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got (" << int(got.b) << "," << int(got.g) << "," << int(got.r) << ") want (" << int(want.b)
         << "," << int(want.g) << "," << int(want.r) << ")";
}

TEST(DirtyRect, UnionAreaAndAlignment) {
  EXPECT_EQ(DirtyRect::unite({}, {1, 2, 3, 4}), (DirtyRect{1, 2, 3, 4}));
  EXPECT_EQ(DirtyRect::unite({1, 2, 3, 4}, {5, 5, 0, 9}), (DirtyRect{1, 2, 3, 4}));
  EXPECT_EQ(DirtyRect::unite({0, 0, 16, 16}, {32, 8, 16, 16}), (DirtyRect{0, 0, 48, 24}));
  EXPECT_EQ((DirtyRect{3, 3, -2, 10}).area(), 0);
  EXPECT_EQ((DirtyRect{0, 0, 1920, 1080}).area(), 1920 * 1080);

  struct Case {
    const char* name;
    int x0, y0, x1, y1, W, H;
    DirtyRect want;
  } cases[] = {
      {"pixel (17, 5)", 16, 5, 18, 6, 1920, 1080, {16, 0, 16, 16}},
      {"already on the grid", 16, 32, 48, 64, 1920, 1080, {16, 32, 32, 32}},
      {"cut at the right and bottom edges", 1900, 1070, 1925, 1090, 1920, 1080, {1888, 1056, 32, 24}},
      {"odd frame", 32, 0, 33, 3, 33, 3, {32, 0, 1, 3}},
      {"negative corner", -5, -20, 3, 3, 100, 100, {0, 0, 16, 16}},
      {"empty box", 10, 10, 10, 20, 100, 100, {}},
      {"inverted box", 10, 10, 5, 20, 100, 100, {}},
      {"empty frame", 0, 0, 5, 5, 0, 100, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(alignDirtyRect16(c.x0, c.y0, c.x1, c.y1, c.W, c.H), c.want);
  }
}

TEST(DirtyDiff, Cases) {
  struct Case {
    const char* name;
    int W, H;
    std::vector<std::pair<int, int>> changed;  // pixels
    FrameDiff want;
  } cases[] = {
      {"identical", 64, 8, {}, {{}, false}},
      {"single pixel (17, 5)", 1920, 1080, {{17, 5}}, {{16, 0, 16, 16}, true}},
      {"first pixel", 40, 40, {{0, 0}}, {{0, 0, 16, 16}, true}},
      {"last pixel of an odd row", 33, 3, {{32, 1}}, {{32, 0, 1, 3}, true}},
      {"last pixel of an even row", 34, 3, {{33, 2}}, {{32, 0, 2, 3}, true}},
      {"one pixel wide", 1, 2, {{0, 1}}, {{0, 0, 1, 2}, true}},
      // The second row differs only inside the box the first row set: the box stays.
      {"change inside the known box", 200, 40, {{10, 0}, {100, 0}, {50, 3}}, {{0, 0, 112, 16}, true}},
      {"later rows widen the box", 200, 40, {{50, 0}, {5, 20}, {150, 30}}, {{0, 0, 160, 32}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame a(c.W, c.H, {10, 20, 30}), b = a;
    for (auto [x, y] : c.changed) b.set(x, y, {11, 20, 30});
    const FrameDiff d = diffBGRABuffers(b.px, a.px, c.W, c.H);
    EXPECT_EQ(d.changed, c.want.changed);
    EXPECT_EQ(d.box, c.want.box);
  }
}

TEST(DirtyDiff, BadSizes) {
  Frame a(16, 4), b(16, 4);
  EXPECT_EQ(diffBGRABuffers(a.px, std::span(b.px).first(8), 16, 4).box, (DirtyRect{0, 0, 16, 4}));
  EXPECT_TRUE(diffBGRABuffers(a.px, std::span(b.px).first(8), 16, 4).changed);
  EXPECT_FALSE(diffBGRABuffers(std::span(a.px).first(8), b.px, 16, 4).changed);  // cur too short
  EXPECT_FALSE(diffBGRABuffers(a.px, b.px, 0, 4).changed);
  EXPECT_FALSE(diffBGRABuffers(a.px, b.px, 16, -1).changed);
}

// Against the plain definition: the grid-aligned bounding box of every differing pixel.
TEST(DirtyDiff, MatchesBoundingBoxOfRandomChanges) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    const int W = 1 + int(rng() % 70), H = 1 + int(rng() % 40);
    Frame a(W, H, {1, 2, 3}), b = a;
    int x0 = W, y0 = H, x1 = -1, y1 = -1;
    const int n = int(rng() % 5);
    for (int k = 0; k < n; ++k) {
      const int x = int(rng() % W), y = int(rng() % H);
      b.px[(size_t(y) * W + x) * 4 + rng() % 4] ^= uint8_t(1 + rng() % 255);
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
    }
    const FrameDiff d = diffBGRABuffers(b.px, a.px, W, H);
    SCOPED_TRACE(testing::Message() << W << "x" << H << " changes " << n);
    ASSERT_EQ(d.changed, n > 0);
    if (n > 0) {
      ASSERT_EQ(d.box, alignDirtyRect16(x0, y0, x1, y1, W, H));
    }
  }
}

// The tracker keeps its previous frame equal to the last one it saw, whatever changed.
TEST(DirtyDiff, TrackerFollowsRandomChanges) {
  std::mt19937 rng(11);
  for (int run = 0; run < 20; ++run) {
    const int W = 1 + int(rng() % 90), H = 1 + int(rng() % 50);
    Frame f(W, H, {9, 9, 9});
    DirtyTracker t;
    ASSERT_TRUE(t.processFrame(f.px, W, H, W, H, 68, true, false)->ok);
    for (int step = 0; step < 40; ++step) {
      const int n = int(rng() % 4);
      for (int k = 0; k < n; ++k) f.px[rng() % f.px.size()] ^= uint8_t(1 + rng() % 255);
      auto r = t.processFrame(f.px, W, H, W, H, 68, rng() % 2 == 0, false);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->ok, n > 0) << W << "x" << H << " step " << step;
      ASSERT_FALSE(t.processFrame(f.px, W, H, W, H, 68, true, false)->ok)
          << W << "x" << H << " step " << step;
    }
  }
}

// A capture that hands over its buffers (two, alternating) with a change hint must send exactly
// what a plain copying, whole-frame-comparing tracker sends: same frames, same bytes. Hints
// cover every change but are wider at random; some frames change a lot (motion frames).
TEST(DirtyDiff, HintsAndKeptFramesChangeNothingSent) {
  std::mt19937 rng(5);
  for (int run = 0; run < 12; ++run) {
    const int W = 20 + int(rng() % 120), H = 10 + int(rng() % 60);
    Frame cur(W, H, {9, 9, 9});
    // Two capture buffers; the capture writes into the one the tracker does not hold.
    std::shared_ptr<std::vector<uint8_t>> bufs[2] = {std::make_shared<std::vector<uint8_t>>(),
                                                     std::make_shared<std::vector<uint8_t>>()};
    DirtyTracker plain, fast;
    for (int step = 0; step < 40; ++step) {
      int x0 = W, y0 = H, x1 = 0, y1 = 0;
      const bool big = rng() % 8 == 0;
      const int n = big ? W * H / 2 : int(rng() % 4);
      for (int k = 0; k < n; ++k) {
        const int x = int(rng() % W), y = int(rng() % H);
        cur.px[(size_t(y) * W + x) * 4 + rng() % 3] ^= uint8_t(1 + rng() % 255);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
      }
      std::shared_ptr<std::vector<uint8_t>> keep = bufs[0].use_count() == 1 ? bufs[0] : bufs[1];
      ASSERT_EQ(keep.use_count(), 2);
      *keep = cur.px;
      const std::vector<uint8_t>& buf = *keep;
      std::optional<DirtyRect> hint;
      if (rng() % 4 != 0) {  // else unknown
        const int m = int(rng() % 3) * 7;
        hint = n > 0 ? DirtyRect{x0 - m, y0 - m, x1 - x0 + 2 * m, y1 - y0 + 2 * m} : DirtyRect{};
      }
      const bool patch = rng() % 3 != 0, full = step == 0 || rng() % 25 == 0;
      auto a = plain.processFrame(cur.px, W, H, W, H, 68, patch, full);
      auto b = fast.processFrame(CapturedFrame{buf, keep, hint}, W, H, W, H, 68, patch, full);
      SCOPED_TRACE(testing::Message() << W << "x" << H << " run " << run << " step " << step);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->ok, b->ok);
      EXPECT_EQ(std::tie(a->x, a->y, a->w, a->h, a->frameW, a->patch, a->downscaled),
                std::tie(b->x, b->y, b->w, b->h, b->frameW, b->patch, b->downscaled));
      EXPECT_EQ(a->jpeg, b->jpeg);
      EXPECT_EQ(plain.pending(), fast.pending());
      // The frame is held, not copied, when it became the reference; a buffer the tracker no
      // longer holds goes back to the capture.
      EXPECT_EQ(keep.use_count(), b->ok ? 3 : 2);
      if (rng() % 10 == 0) {
        auto sa = plain.encodeSharp(92, patch), sb = fast.encodeSharp(92, patch);
        ASSERT_TRUE(sa && sb);
        EXPECT_EQ(sa->jpeg, sb->jpeg);
      }
    }
  }
}

TEST(DirtyDiff, HintEdges) {
  constexpr int W = 64, H = 32;
  Frame a(W, H, {1, 2, 3}), b = a;
  b.set(40, 20, {9, 9, 9});
  DirtyTracker t;
  ASSERT_TRUE(t.processFrame(a.px, W, H, W, H, 68, true, false)->ok);
  // An empty hint, or one outside the frame: nothing can have changed, nothing is compared.
  for (DirtyRect h : {DirtyRect{}, DirtyRect{100, 0, 8, 8}, DirtyRect{-50, -50, 10, 10}}) {
    auto r = t.processFrame(CapturedFrame{b.px, nullptr, h}, W, H, W, H, 68, true, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
  }
  // A frame the tracker rejected breaks the chain: the next hint is not trusted.
  EXPECT_FALSE(t.processFrame(std::span(b.px).first(8), W, H, W, H, 68, true, false)->ok);
  auto r = t.processFrame(CapturedFrame{b.px, nullptr, DirtyRect{}}, W, H, W, H, 68, true, false);
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ((DirtyRect{r->x, r->y, r->w, r->h}), (DirtyRect{32, 16, 16, 16}));
  // A hint sticking out of the frame is cut to it.
  Frame c = b;
  c.set(63, 31, {7, 7, 7});
  r = t.processFrame(CapturedFrame{c.px, nullptr, DirtyRect{60, 28, 1000, 1000}}, W, H, W, H, 68, true, false);
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ((DirtyRect{r->x, r->y, r->w, r->h}), (DirtyRect{48, 16, 16, 16}));
}

// A kept buffer is held only while it is the reference; frames without a keeper are copied,
// also over a kept one, so the capture may reuse its buffer at once.
TEST(DirtyDiff, KeptBuffersAreReleased) {
  constexpr int W = 32, H = 16;
  Frame a(W, H, {1, 2, 3}), b = a;
  b.set(3, 3, {9, 9, 9});
  auto ka = std::make_shared<int>(0), kb = std::make_shared<int>(1);
  DirtyTracker t;
  ASSERT_TRUE(t.processFrame(CapturedFrame{a.px, ka, {}}, W, H, W, H, 68, true, false)->ok);
  EXPECT_EQ(ka.use_count(), 2);
  EXPECT_FALSE(t.processFrame(CapturedFrame{a.px, kb, {}}, W, H, W, H, 68, true, false)->ok);
  EXPECT_EQ(kb.use_count(), 1);  // unchanged: the old reference stays
  ASSERT_TRUE(t.processFrame(CapturedFrame{b.px, kb, {}}, W, H, W, H, 68, true, false)->ok);
  EXPECT_EQ(ka.use_count(), 1);
  EXPECT_EQ(kb.use_count(), 2);
  Frame c = a;  // copied over the kept frame
  ASSERT_TRUE(t.processFrame(c.px, W, H, W, H, 68, true, false)->ok);
  EXPECT_EQ(kb.use_count(), 1);
  c.set(30, 10, {5, 5, 5});  // the copy is the reference now, not the caller's buffer
  EXPECT_FALSE(t.processFrame(a.px, W, H, W, H, 68, true, false)->ok);
  ASSERT_TRUE(t.processFrame(CapturedFrame{a.px, ka, {}}, W, H, W, H, 68, true, true)->ok);
  t.reset();
  EXPECT_EQ(ka.use_count(), 1);
}

TEST(DirtyMotion, Size) {
  struct Case {
    int W, H, dw, dh;
  } cases[] = {{1920, 1080, 1080, 608},
               {2880, 1800, 1080, 675},
               {1280, 800, 1080, 675},
               {1080, 720, 1080, 720},
               {640, 480, 640, 480},
               {100000, 10, 1080, 1},
               {0, 5, 0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H);
    EXPECT_EQ(calcMotionSize(c.W, c.H), std::make_pair(c.dw, c.dh));
  }
}

// The vector code against the formula, pixel for pixel.
TEST(DirtyMotion, DownscaleIsTheRoundedMeanOfFourPixels) {
  std::mt19937 rng(3);
  for (const auto& size : {std::array{1920, 1080, 1080, 608}, {37, 11, 20, 7}, {5, 5, 4, 4}, {9, 3, 1, 1}}) {
    const int W = size[0], H = size[1], dw = size[2], dh = size[3];  // named: the lambda below uses them
    std::vector<uint8_t> src(size_t(W) * H * 4);
    for (auto& v : src) v = uint8_t(rng());
    std::vector<uint8_t> dst(size_t(dw) * dh * 4);
    downscaleBGRA(src.data(), W, H, dst.data(), dw, dh);
    for (int j = 0; j < dh; ++j) {
      const int sy0 = int(int64_t{H} * j / dh), sy1 = std::min(sy0 + 1, H - 1);
      for (int i = 0; i < dw; ++i) {
        const int sx0 = int(int64_t{W} * i / dw), sx1 = std::min(sx0 + 1, W - 1);
        for (int ch = 0; ch < 3; ++ch) {
          auto s = [&](int x, int y) { return int(src[(size_t(y) * W + x) * 4 + ch]); };
          const int want = (s(sx0, sy0) + s(sx1, sy0) + s(sx0, sy1) + s(sx1, sy1) + 2) / 4;
          ASSERT_EQ(int(dst[(size_t(j) * dw + i) * 4 + ch]), want)
              << W << "x" << H << " at " << i << "," << j;
        }
        ASSERT_EQ(dst[(size_t(j) * dw + i) * 4 + 3], 255);
      }
    }
  }
}

TEST(DirtyJpeg, EncodesRectanglesInPlace) {
  Frame f(64, 48, {200, 100, 50});
  f.fill(16, 16, 16, 16, {10, 220, 240});
  JpegEncoder enc;
  auto whole = encodeBGRARectJPEG(enc, f.px.data(), 64, 48, 0, 0, 64, 48, 90);
  ASSERT_TRUE(whole) << whole.error().text();
  Decoded d = decode(*whole);
  ASSERT_EQ(d.w, 64);
  ASSERT_EQ(d.h, 48);
  EXPECT_TRUE(near(d.at(2, 2), {200, 100, 50}));
  EXPECT_TRUE(near(d.at(24, 24), {10, 220, 240}));

  auto part = encodeBGRARectJPEG(enc, f.px.data(), 64, 48, 16, 16, 16, 16, 90);
  ASSERT_TRUE(part);
  d = decode(*part);
  ASSERT_EQ(d.w, 16);
  ASSERT_EQ(d.h, 16);
  EXPECT_TRUE(near(d.at(8, 8), {10, 220, 240}));

  EXPECT_FALSE(encodeBGRARectJPEG(enc, f.px.data(), 64, 48, 60, 0, 16, 16, 90));  // outside the frame
  EXPECT_FALSE(encodeBGRARectJPEG(enc, f.px.data(), 64, 48, 0, 0, 0, 16, 90));
}

class Tracker : public ::testing::Test {
 protected:
  // 160 × 100: a box of 48 × 100 is exactly 30 % of the frame, 48 × 96 just under.
  static constexpr int W = 160, H = 100;
  Frame f{W, H, {40, 80, 120}};
  DirtyTracker t;

  DeltaFrame step(int quality = 68, bool patch = true, bool forceFull = false) {
    auto r = t.processFrame(f.px, 1440, 900, W, H, quality, patch, forceFull);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : DeltaFrame{};
  }
  static DirtyRect rect(const DeltaFrame& d) { return {d.x, d.y, d.w, d.h}; }
};

TEST_F(Tracker, WholePatchMotionAndSharp) {
  const DirtyRect full{0, 0, W, H};
  DeltaFrame d = step();
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(d.patch);
  EXPECT_EQ(rect(d), full);
  EXPECT_EQ(d.logicalW, 1440);
  EXPECT_EQ(d.frameW, W);
  EXPECT_EQ(t.pending(), full);
  EXPECT_EQ(decode(d.jpeg).w, W);

  EXPECT_FALSE(step().ok);  // identical: nothing to send

  f.fill(20, 20, 4, 4, {0, 0, 255});
  d = step();
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.patch);
  EXPECT_EQ(rect(d), (DirtyRect{16, 16, 16, 16}));
  Decoded p = decode(d.jpeg);
  ASSERT_EQ(p.w, 16);
  EXPECT_TRUE(near(p.at(5, 5), {0, 0, 255}, 40));

  f.fill(100, 50, 2, 2, {9, 9, 9});
  d = step(68, /*patch=*/false);
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(d.patch);  // the viewer draws no patches: the whole frame
  EXPECT_EQ(rect(d), full);

  f.fill(0, 0, 48, 100, {1, 2, 3});  // exactly 30 %: motion
  d = step();
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.downscaled);
  EXPECT_FALSE(d.patch);
  EXPECT_EQ(t.pending(), full);

  f.set(150, 90, {77, 77, 77});  // tiny, but the motion flag is sticky
  d = step();
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.downscaled);

  auto s = t.encodeSharp(92, true);  // after motion: the whole stored frame, patches or not
  ASSERT_TRUE(s && s->ok);
  EXPECT_FALSE(s->patch);
  EXPECT_FALSE(s->downscaled);
  EXPECT_EQ(rect(*s), full);
  EXPECT_TRUE(near(decode(s->jpeg).at(10, 10), {1, 2, 3}));
  EXPECT_FALSE(t.lastDownscaled());
  EXPECT_TRUE(t.pending().empty());
  EXPECT_FALSE(t.encodeSharp(92, true)->ok);  // nothing owed any more

  f.set(150, 10, {5, 5, 5});
  d = step();
  EXPECT_TRUE(d.ok && d.patch && !d.downscaled);
}

TEST_F(Tracker, MotionFrameSize) {
  Frame big(1920, 1080, {0, 0, 0});
  DirtyTracker tr;
  ASSERT_TRUE(tr.processFrame(big.px, 1920, 1080, 1920, 1080, 68, true, false)->ok);
  big.fill(0, 0, 1920, 400, {255, 255, 255});
  auto d = tr.processFrame(big.px, 1920, 1080, 1920, 1080, 68, true, false);
  ASSERT_TRUE(d && d->ok && d->downscaled);
  EXPECT_EQ(d->frameW, 1080);
  EXPECT_EQ(d->frameH, 608);
  EXPECT_EQ(rect(*d), (DirtyRect{0, 0, 1080, 608}));
  Decoded m = decode(d->jpeg);
  EXPECT_EQ(m.w, 1080);
  EXPECT_EQ(m.h, 608);
  EXPECT_TRUE(near(m.at(500, 50), {255, 255, 255}));
  EXPECT_TRUE(near(m.at(500, 500), {0, 0, 0}));
}

TEST_F(Tracker, MotionBoundaryAndSharpPatchBoundary) {
  step();
  ASSERT_TRUE(t.encodeSharp(92, true)->ok);  // pays for the first whole frame
  f.fill(0, 0, 48, 96, {1, 1, 1});           // 28.8 %: a patch
  DeltaFrame d = step();
  EXPECT_TRUE(d.ok && d.patch && !d.downscaled);
  auto s = t.encodeSharp(92, true);  // pending is that box: under 30 %, a patch
  ASSERT_TRUE(s && s->ok);
  EXPECT_TRUE(s->patch);
  EXPECT_EQ(rect(*s), (DirtyRect{0, 0, 48, 96}));

  f.fill(0, 0, 48, 96, {2, 2, 2});
  step();
  f.fill(0, 96, 48, 4, {3, 3, 3});
  d = step();
  EXPECT_TRUE(d.patch);
  EXPECT_EQ(t.pending(), (DirtyRect{0, 0, 48, 100}));  // exactly 30 %
  s = t.encodeSharp(92, true);
  ASSERT_TRUE(s && s->ok);
  EXPECT_FALSE(s->patch);
  EXPECT_EQ(rect(*s), (DirtyRect{0, 0, W, H}));
}

TEST_F(Tracker, SharpQualityOwesNothing) {
  step(92);
  EXPECT_TRUE(t.pending().empty());
  f.fill(0, 0, 8, 8, {1, 1, 1});
  EXPECT_TRUE(step(95).patch);
  EXPECT_TRUE(t.pending().empty());
  EXPECT_FALSE(t.encodeSharp(92, true)->ok);
  EXPECT_FALSE(DirtyTracker().encodeSharp(92, true)->ok);  // nothing stored
}

TEST_F(Tracker, SizeChangeStartsOverAndBadBuffersAreIgnored) {
  step();
  f.set(1, 1, {1, 1, 1});
  step();
  Frame other(80, 50, {40, 80, 120});
  auto d = t.processFrame(other.px, 80, 50, 80, 50, 68, true, false);
  ASSERT_TRUE(d && d->ok);
  EXPECT_FALSE(d->patch);
  EXPECT_EQ(d->frameW, 80);
  EXPECT_EQ(t.pending(), (DirtyRect{0, 0, 80, 50}));

  auto shortBuf = t.processFrame(std::span(other.px).first(100), 80, 50, 80, 50, 68, true, true);
  ASSERT_TRUE(shortBuf);
  EXPECT_FALSE(shortBuf->ok);
  EXPECT_TRUE(t.hasPrev());
}

TEST_F(Tracker, ForcedWholeFrame) {
  step();
  DeltaFrame d = step(68, true, /*forceFull=*/true);
  EXPECT_TRUE(d.ok);
  EXPECT_FALSE(d.patch);
}

// A sharp frame of a larger capture leaves the stream-width reference alone: a still screen
// sends nothing more, and the next change is whole because the viewer holds the larger frame.
TEST_F(Tracker, ForeignSharpFrame) {
  step();
  Frame big(320, 200, {40, 80, 120});
  auto s = t.encodeForeignSharp(big.px, 1440, 900, 320, 200, 92);
  ASSERT_TRUE(s && s->ok);
  EXPECT_EQ(s->frameW, 320);
  EXPECT_EQ(decode(s->jpeg).w, 320);
  EXPECT_TRUE(t.pending().empty());

  EXPECT_FALSE(step().ok);
  f.fill(10, 10, 2, 2, {0, 0, 0});
  DeltaFrame d = step();
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(d.patch);
  EXPECT_EQ(d.frameW, W);
  EXPECT_EQ(t.pending(), (DirtyRect{0, 0, W, H}));
  f.fill(50, 10, 2, 2, {0, 0, 0});
  EXPECT_TRUE(step().patch);  // the viewer holds a frame of this size again
}

TEST_F(Tracker, EncoderErrorsAreReturnedAndStartOver) {
  // JPEG allows at most 65500 pixels a side.
  Frame wide(65535, 1, {1, 2, 3});
  DirtyTracker tr;
  auto r = tr.processFrame(wide.px, 65535, 1, 65535, 1, 68, true, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("JPEG"), std::string::npos);
  EXPECT_FALSE(tr.hasPrev());
  EXPECT_FALSE(
      tr.processFrame(wide.px, 65535, 1, 65535, 1, 68, true, false));  // whole again, not "unchanged"
}

}  // namespace
}  // namespace agent
