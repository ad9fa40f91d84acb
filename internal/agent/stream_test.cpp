// The relay stream as the agent runs it: started and stopped by "stream_ctrl", paced by
// "frame_ack", the first view announced once per access period, stopped with access and waited
// for at shutdown. The capture is the agent's own capturer on a substitute display.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <latch>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/harness.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

uint32_t be32(std::string_view s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}

struct Frame {
  std::string magic;
  uint32_t seq;
};

// Session messages go through an in-memory relay; binary frames are recorded here, also after
// Close, so a stream task left running shows.
class StreamConn final : public ws::Conn {
 public:
  base::Result<ws::Message> ReadMessage() override { return relay.ReadMessage(); }
  base::Status WriteMessage(bool binary, std::string_view payload) override {
    if (!binary) return relay.WriteMessage(false, payload);
    std::lock_guard g(mu_);
    const std::string magic(payload.substr(0, 4));
    frames_.push_back({magic, be32(payload, magic == "MMF1" ? 12 : 20)});
    return {};
  }
  base::Status Ping() override { return relay.Ping(); }
  base::Status Close() override { return relay.Close(); }

  std::vector<Frame> frames() {
    std::lock_guard g(mu_);
    return frames_;
  }

  testing::FakeConn relay;

 private:
  std::mutex mu_;
  std::vector<Frame> frames_;
};

class AgentStreamTest : public ::testing::Test {
 protected:
  AgentStreamTest() {
    AgentOps ops;
    ops.dial = [this](const base::Ctx& ctx, const std::string&) -> base::Result<std::shared_ptr<ws::Conn>> {
      while (!ctx->done()) {
        {
          std::lock_guard g(mu_);
          if (!dials_.empty()) {
            std::shared_ptr<ws::Conn> c = std::move(dials_.front());
            dials_.pop_front();
            return c;
          }
        }
        std::this_thread::sleep_for(1ms);
      }
      return base::fail("no relay");
    };
    ops.webrtcSupported = [] { return false; };
    ops.releaseAllModifiers = [] {};
    ops.screen.lendBGRA = [this](int32_t, bool, const std::function<void(const BGRAView&)>& use) {
      ++lends;
      if (blockLend) {
        entered.count_down();
        release.wait();
      }
      std::vector<uint8_t> px(64 * 40 * 4, shade.load());
      use(BGRAView{px.data(), int32_t(px.size()), 64, 40, 64, 40, 64, 40, nullptr, 0, std::nullopt});
      return true;
    };
    ops.screen.toolCommand = [](const std::string&) { return std::vector<std::string>{}; };
    ops.screen.displays = [] { return std::vector<DisplayInfo>{{"A", "A", 0, 0, 64, 40, 64, 40, 1, true}}; };
    ops.screen.selectDisplay = [](const std::string&) { return true; };
    AgentTimings t;
    t.clock = &clock;
    agent = Agent::New("ws://relay.test", std::make_unique<testing::MemoryAudit>(audit_), std::move(ops), t);
    runner_ = std::thread([this] { agent->Run(); });
  }
  ~AgentStreamTest() override {
    if (blockLend) release.count_down();
    agent->Shutdown("конец теста");
    runner_.join();
  }

  // Opens access on a fresh relay connection that the agent serves.
  std::shared_ptr<StreamConn> open() {
    auto c = std::make_shared<StreamConn>();
    {
      std::lock_guard g(mu_);
      dials_.push_back(c);
    }
    agent->OpenAccess();
    sync(*c);
    return c;
  }
  // Sends m, and returns once the session loop has handled it.
  void send(StreamConn& c, proto::Msg m) {
    c.relay.send(m);
    sync(c);
  }
  void sync(StreamConn& c) {
    const std::string id = "sync" + std::to_string(++syncs_);
    c.relay.send(testing::msg("cancel", id));
    ASSERT_TRUE(c.relay.reply(id));
  }
  static proto::Msg streamCtrl(bool active) {
    proto::Msg m = testing::msg("stream_ctrl");
    m.peerId = "p1";
    m.streamActive = active;
    m.fps = 10;  // 100 ms apart
    return m;
  }
  static proto::Msg frameAck(uint32_t seq) {
    proto::Msg m = testing::msg("frame_ack");
    m.seq = seq;
    return m;
  }
  // The screen changes, the next interval begins, and frame n goes out.
  bool nextFrame(StreamConn& c, size_t n) {
    ++shade;
    clock.advance(100ms);
    return eventually([&] { return c.frames().size() == n; });
  }
  int screenViewLines() {
    int n = 0;
    for (const auto& e : agent->Snapshot().Feed) {
      if (e->Text == "Специалист просматривает экран" && e->Detail == "stream: быстрый поток экрана") ++n;
    }
    return n;
  }

  base::FakeClock clock;
  std::unique_ptr<Agent> agent;
  std::atomic<int> lends = 0;
  std::atomic<uint8_t> shade = 40;
  std::atomic<bool> blockLend = false;
  std::latch entered{1}, release{1};

 private:
  std::shared_ptr<testing::MemoryAudit::Shared> audit_ = std::make_shared<testing::MemoryAudit::Shared>();
  std::mutex mu_;
  std::deque<std::shared_ptr<ws::Conn>> dials_;
  int syncs_ = 0;
  std::thread runner_;
};

TEST_F(AgentStreamTest, StreamCtrlAndFrameAcksDriveTheStream) {
  auto c = open();
  send(*c, streamCtrl(true));
  ASSERT_TRUE(eventually([&] { return c->frames().size() == 1; }));
  EXPECT_EQ(c->frames()[0].magic, "MMF1");
  send(*c, frameAck(1));
  ASSERT_TRUE(nextFrame(*c, 2));
  ASSERT_TRUE(nextFrame(*c, 3));

  // 3 sent, 1 acknowledged: the stream waits for the viewer; its acknowledgement releases it
  // with the clock standing still.
  ++shade;
  const size_t waitsBefore = clock.waits().size();
  clock.advance(100ms);
  // Looked for among the waits since the step: the keepalive's may start after the stream's.
  ASSERT_TRUE(eventually([&] {
    auto w = clock.waits();
    return std::find(w.begin() + waitsBefore, w.end(), 900ms) != w.end();
  }));
  EXPECT_EQ(c->frames().size(), 3u);
  send(*c, frameAck(3));
  ASSERT_TRUE(eventually([&] { return c->frames().size() == 4; }));
  EXPECT_EQ(screenViewLines(), 1);  // announced once, whatever the number of frames

  // Stopped and started again: a new stream, numbered from 1 and starting whole.
  send(*c, streamCtrl(false));
  send(*c, streamCtrl(true));
  ASSERT_TRUE(eventually([&] { return c->frames().size() == 5; }));
  EXPECT_EQ(c->frames()[4].seq, 1u);
  EXPECT_EQ(c->frames()[4].magic, "MMF1");
}

// A display that is not listed is refused by name, and nothing is streamed.
TEST_F(AgentStreamTest, AnUnknownDisplayIsRefused) {
  auto c = open();
  proto::Msg m = streamCtrl(true);
  m.id = "s";
  m.display = "HDMI-9";
  c->relay.send(m);
  auto r = c->relay.reply("s");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "дисплей HDMI-9 не найден");
  m.display = "A";
  m.id = "a";
  c->relay.send(m);
  r = c->relay.reply("a");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok) << r->error;
  ASSERT_TRUE(eventually([&] { return c->frames().size() == 1; }));
}

TEST_F(AgentStreamTest, ClosingAccessStopsTheStream) {
  auto first = open();
  send(*first, streamCtrl(true));
  ASSERT_TRUE(eventually([&] { return first->frames().size() == 1; }));
  agent->CloseAccess();

  auto second = open();
  send(*second, streamCtrl(true));
  ASSERT_TRUE(eventually([&] { return second->frames().size() == 1; }));
  EXPECT_EQ(second->frames()[0].seq, 1u);
  ASSERT_TRUE(nextFrame(*second, 2));
  EXPECT_EQ(first->frames().size(), 1u);
  EXPECT_EQ(screenViewLines(), 2);  // a new access period announces again
}

TEST_F(AgentStreamTest, SwitchingScreenViewingOffStopsTheStreamAndRefusesANewOne) {
  auto c = open();
  send(*c, streamCtrl(true));
  ASSERT_TRUE(eventually([&] { return c->frames().size() == 1; }));
  agent->SetPermission(Permission::kScreen, false);
  proto::Msg again = streamCtrl(true);
  again.id = "p1:again";
  c->relay.send(again);
  auto r = c->relay.reply("p1:again");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error, "пользователь запретил просмотр экрана");
  EXPECT_EQ(r->exitCode, 0);

  // Allowed again, a start begins a new stream: the old one did not live on paused.
  agent->SetPermission(Permission::kScreen, true);
  send(*c, frameAck(1));
  send(*c, streamCtrl(true));
  ASSERT_TRUE(eventually([&] { return c->frames().size() == 2; }));
  EXPECT_EQ(c->frames()[1].seq, 1u);
}

TEST_F(AgentStreamTest, ShutdownWaitsForACaptureUnderWay) {
  auto c = open();
  blockLend = true;
  send(*c, streamCtrl(true));
  entered.wait();
  std::atomic<bool> returned = false;
  std::thread shutdown([&] {
    agent->Shutdown("конец теста");
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  release.count_down();
  shutdown.join();
  blockLend = false;
  clock.advance(1s);
  EXPECT_EQ(lends, 1);  // the stream task was joined by Shutdown: nothing can capture now
}

}  // namespace
}  // namespace agent
