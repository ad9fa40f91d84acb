// The pointer's messages: the tracker's decisions over a table of samples, the PNG they carry,
// and the feed's task on a fake clock.
#include "internal/capture/cursor_feed.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/capture/png.h"

namespace agent {
namespace {

using namespace std::chrono_literals;

DisplayInfo display(std::string id, int x, int width, int height, bool main) {
  DisplayInfo d;
  d.id = std::move(id);
  d.x = x;
  d.width = width;
  d.height = height;
  d.main = main;
  return d;
}
const std::vector<DisplayInfo> kDisplays = {display("left", 0, 1000, 500, true), display("right", 1000, 400, 800, false)};

struct Step {
  const char* what;
  CursorSample sample;
  std::vector<CursorViewer> viewers;
  // Per message: peer, x, y, display, hotX (-1: no shape carried).
  struct Want {
    std::string peer;
    double x, y;
    std::string display;
    int hotX;
  };
  std::vector<Want> want;
  int imagesAsked;  // how many times the image was fetched by this step
};

TEST(CursorTracker, SendsMovesAndNewShapesToEachViewer) {
  const CursorViewer a{"p1", ""}, b{"p2", "right"};
  const Step steps[] = {
      {"a new viewer gets the position and the shape", {250, 100, 7}, {a}, {{"p1", 0.25, 0.2, "left", 3}}, 1},
      {"resting: nothing", {250, 100, 7}, {a}, {}, 0},
      {"moved: the position alone", {500, 250, 7}, {a}, {{"p1", 0.5, 0.5, "left", -1}}, 0},
      {"a second viewer on the other display: outside 0…1 there, the shape for it only",
       {500, 250, 7},
       {a, b},
       {{"p2", -1.25, 0.3125, "right", 3}},
       1},
      {"a new shape without a move: both, one image", {500, 250, 8}, {a, b},
       {{"p1", 0.5, 0.5, "left", 3}, {"p2", -1.25, 0.3125, "right", 3}}, 1},
      {"onto the right display", {1200, 400, 8}, {a, b}, {{"p1", 1.2, 0.8, "left", -1}, {"p2", 0.5, 0.5, "right", -1}}, 0},
      {"a viewer gone and back gets the shape again", {1200, 400, 8}, {a}, {}, 0},
      {"back", {1200, 400, 8}, {a, b}, {{"p2", 0.5, 0.5, "right", 3}}, 1},
      {"shape unknown (0): never asked for", {0, 0, 0}, {a}, {{"p1", 0, 0, "left", -1}}, 0},
      {"an unknown display: nothing", {10, 10, 0}, {{"p3", "gone"}}, {}, 0},
  };
  CursorTracker tracker;
  int asked = 0;
  auto shape = [&]() -> std::optional<CursorShape> {
    ++asked;
    return CursorShape{"PNG", 3, 4, 0};
  };
  uint32_t current = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    current = step.sample.shape;
    const int before = asked;
    auto out = tracker.update(step.sample, step.viewers, kDisplays, [&]() -> std::optional<CursorShape> {
      auto s = shape();
      s->shape = current;
      return s;
    });
    EXPECT_EQ(asked - before, step.imagesAsked);
    ASSERT_EQ(out.size(), step.want.size());
    for (size_t i = 0; i < out.size(); ++i) {
      const proto::Msg& m = out[i];
      const auto& w = step.want[i];
      EXPECT_EQ(m.type, "cursor");
      EXPECT_EQ(m.peerId, w.peer);
      EXPECT_DOUBLE_EQ(m.x, w.x);
      EXPECT_DOUBLE_EQ(m.y, w.y);
      EXPECT_EQ(m.info.at("display").as_string(), w.display);
      if (w.hotX < 0) {
        EXPECT_TRUE(m.data.empty());
        EXPECT_FALSE(m.info.contains("hotX"));
      } else {
        EXPECT_EQ(m.data, "PNG");
        EXPECT_EQ(m.info.at("hotX").as_int64(), w.hotX);
        EXPECT_EQ(m.info.at("hotY").as_int64(), 4);
      }
    }
  }
}

TEST(CursorTracker, AShapeWithoutImageIsTriedOnce) {
  CursorTracker tracker;
  int asked = 0;
  auto none = [&]() -> std::optional<CursorShape> {
    ++asked;
    return std::nullopt;
  };
  const std::vector<CursorViewer> v{{"", ""}};
  auto first = tracker.update({1, 1, 5}, v, kDisplays, none);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].data.empty());
  EXPECT_TRUE(tracker.update({2, 1, 5}, v, kDisplays, none)[0].data.empty());
  EXPECT_EQ(asked, 1);
}

// The PNG inflates back to the rows it was given, each after its filter byte.
TEST(PNG, HoldsThePixels) {
  const uint8_t px[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 1, 2, 3, 4};
  const std::string png = encodePNG(px, 2, 2);
  ASSERT_GT(png.size(), 8u + 25 + 12 + 12);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\2\0\0\0\2", 8));
  EXPECT_EQ(png.substr(24, 5), std::string("\x08\x06\0\0\0", 5));
  const uint32_t idatLen = (uint8_t(png[33]) << 24) | (uint8_t(png[34]) << 16) | (uint8_t(png[35]) << 8) |
                           uint8_t(png[36]);
  EXPECT_EQ(png.substr(37, 4), "IDAT");
  uLongf rawSize = 64;
  std::string raw(rawSize, '\0');
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize,
                       reinterpret_cast<const Bytef*>(png.data() + 41), idatLen),
            Z_OK);
  raw.resize(rawSize);
  std::string want;
  for (int row = 0; row < 2; ++row) {
    want.push_back('\0');
    want.append(reinterpret_cast<const char*>(px) + row * 8, 8);
  }
  EXPECT_EQ(raw, want);
  EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
  EXPECT_TRUE(encodePNG(px, 0, 2).empty());
}

bool eventually(const std::function<bool()>& cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; !cond();) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The feed over a pointer the test moves, viewers it sets and a fake clock.
struct FeedFixture {
  base::FakeClock clock;
  std::mutex mu;
  CursorSample pointer;                 // guarded by mu
  std::vector<CursorViewer> viewers;    // guarded by mu
  std::vector<proto::Msg> sent;         // guarded by mu
  std::atomic<int> samples{0};
  CursorFeed feed{CursorOps{.sample =
                                [this]() -> std::optional<CursorSample> {
                                  ++samples;
                                  std::lock_guard g(mu);
                                  return pointer;
                                },
                            .shape = [] { return std::optional<CursorShape>(CursorShape{"PNG", 1, 1, 9}); }},
                  [] { return kDisplays; },
                  [this] {
                    std::lock_guard g(mu);
                    return viewers;
                  },
                  clock};

  void set(CursorSample p, std::vector<CursorViewer> v) {
    std::lock_guard g(mu);
    pointer = p;
    viewers = std::move(v);
  }
  size_t sentCount() {
    std::lock_guard g(mu);
    return sent.size();
  }
  void open() {
    feed.open([this](const proto::Msg& m) {
      std::lock_guard g(mu);
      sent.push_back(m);
    });
  }
};

TEST(CursorFeed, SamplesAtTheRateWhileWatchedAndEndsWhenNobodyDoes) {
  FeedFixture f;
  f.open();
  f.set({100, 100, 9}, {{"", ""}});
  f.feed.watch();
  ASSERT_TRUE(eventually([&] { return f.sentCount() == 1; }));
  ASSERT_TRUE(f.clock.awaitSleepers(1));
  // Resting: sampled every interval, nothing sent.
  for (int i = 0; i < 3; ++i) {
    const int before = f.samples.load();
    f.clock.advance(kCursorInterval);
    ASSERT_TRUE(eventually([&] { return f.samples.load() > before && f.clock.sleepers() == 1; }));
  }
  EXPECT_EQ(f.sentCount(), 1u);
  // Moving: one message a sample, the shape only in the first.
  f.set({200, 100, 9}, {{"", ""}});
  f.clock.advance(kCursorInterval);
  ASSERT_TRUE(eventually([&] { return f.sentCount() == 2; }));
  {
    std::lock_guard g(f.mu);
    EXPECT_EQ(f.sent[0].data, "PNG");
    EXPECT_TRUE(f.sent[1].data.empty());
    EXPECT_DOUBLE_EQ(f.sent[1].x, 0.2);
  }
  for (base::Duration w : f.clock.waits()) EXPECT_EQ(w, kCursorInterval);

  // Nobody watches: the task ends and samples no more.
  f.set({300, 100, 9}, {});
  ASSERT_TRUE(f.clock.awaitSleepers(1));
  f.clock.advance(kCursorInterval);
  ASSERT_TRUE(eventually([&] { return f.clock.sleepers() == 0; }));
  const int rested = f.samples.load();
  f.clock.advance(10 * kCursorInterval);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.samples.load(), rested);

  // Watched again: a new task, which knows nothing sent, so the shape travels again.
  f.set({300, 100, 9}, {{"", ""}});
  f.feed.watch();
  ASSERT_TRUE(eventually([&] { return f.sentCount() == 3; }));
  {
    std::lock_guard g(f.mu);
    EXPECT_EQ(f.sent[2].data, "PNG");
  }
  // Closed while waiting: joined, nothing after; watch() without a connection does nothing.
  ASSERT_TRUE(f.clock.awaitSleepers(1));
  f.feed.close();
  f.set({400, 100, 9}, {{"", ""}});
  f.feed.watch();
  f.clock.advance(kCursorInterval);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.sentCount(), 3u);
  f.feed.close();
}

}  // namespace
}  // namespace agent
