// The pointer's messages through the whole agent, on a real X server: an operator watches (a
// substitute WebRTC stream), the pointer is moved through the input interpreter (XTest), and the
// relay connection carries "cursor" messages with the pointer's fractions of the display and the
// shape once.
#include <gtest/gtest.h>

#include "internal/agent/harness.h"
#include "internal/input/input.h"
#include "internal/webrtc/fake_stream.h"

namespace agent {

struct AgentTestAccess {
  static void useStreams(Agent& a, webrtcstream::StartFunc start) {
    a.ops_.webrtcSupported = [] { return true; };
    a.ops_.webrtcStart = std::move(start);
  }
};

namespace {

using testing::Harness;
using testing::msg;

std::vector<proto::Msg> cursorMessages(testing::FakeConn& c) {
  std::vector<proto::Msg> out;
  for (auto& m : c.written()) {
    if (m.type == "cursor") out.push_back(std::move(m));
  }
  return out;
}

// Moves the real pointer to a point of a display (values above 1 are points from its corner).
void movePointer(double x, double y, std::string display = {}) {
  proto::Msg m = msg("input");
  m.action = "move";
  m.x = x;
  m.y = y;
  m.display = std::move(display);
  ASSERT_TRUE(handleInput(InputOps{}, m));
}

TEST(CursorAgent, MovesWhileWatchedBecomeCursorMessagesWithTheShapeOnce) {
  const auto displays = nativeDisplays();
  ASSERT_FALSE(displays.empty()) << "needs an X server";
  const DisplayInfo main = *findDisplay(displays, "");
  Harness h;
  webrtcstream::testing::FakeStreams streams;
  AgentTestAccess::useStreams(*h.agent, streams.func());
  auto c = h.openWithCode();
  movePointer(10, 10);

  proto::Msg offer = msg("webrtc_offer", "p1:1");
  offer.peerId = "p1";
  offer.sdp = "sdp";
  c->send(offer);
  ASSERT_TRUE(c->reply("p1:1"));
  // The stream asks before its first frame, as a real one does: the viewing is logged.
  ASSERT_TRUE(streams.at(0).options.Allow());
  // The samples follow the agent's (fake) clock: moved on until the message for `x, y` comes.
  auto waitCursorAt = [&](double x, double y) {
    return testing::eventually(
        [&] {
          for (const auto& m : cursorMessages(*c)) {
            if (m.x == (x - main.x) / main.width && m.y == (y - main.y) / main.height) return true;
          }
          h.clock.advance(kCursorInterval);
          return false;
        },
        std::chrono::seconds(10));
  };
  ASSERT_TRUE(waitCursorAt(10, 10));

  const struct {
    double x, y;
  } path[] = {{100, 50}, {main.width - 1.0, main.height / 2.0}, {main.width / 4.0, main.height - 1.0}};
  for (const auto& p : path) {
    movePointer(p.x, p.y);
    ASSERT_TRUE(waitCursorAt(p.x, p.y)) << p.x << "," << p.y;
  }
  // On a server with a second display (scripts/with-xorg-dummy), the pointer there is beyond 1.
  if (displays.size() > 1) {
    const DisplayInfo& other = displays[1].id == main.id ? displays[0] : displays[1];
    movePointer(20, 30, other.id);
    ASSERT_TRUE(waitCursorAt(other.x + 20, other.y + 30));
    movePointer(100, 50);
    ASSERT_TRUE(waitCursorAt(100, 50));
  }
  // Resting: samples go on (the keepalive and the pointer's task both wait on the clock each
  // time it moves), messages do not.
  const size_t sent = cursorMessages(*c).size();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(h.clock.awaitSleepers(2));
    h.clock.advance(kCursorInterval);
  }
  ASSERT_TRUE(h.clock.awaitSleepers(2));

  auto all = cursorMessages(*c);
  EXPECT_EQ(all.size(), sent);
  EXPECT_GE(all.size(), 4u);
  size_t withShape = 0;
  for (const auto& m : all) {
    EXPECT_EQ(m.peerId, "p1");
    EXPECT_EQ(m.info.at("display").as_string(), main.id);
    if (m.data.empty()) continue;
    ++withShape;
    EXPECT_EQ(m.data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_TRUE(m.info.contains("hotX") && m.info.contains("hotY"));
  }
  EXPECT_EQ(withShape, 1u);
  EXPECT_FALSE(all.front().data.empty());

  // The operator leaves: nobody watches, so a move sends nothing more. (The session loop
  // answers the cancel after it has handled the departure.)
  proto::Msg left = msg("operator_disconnected");
  left.peerId = "p1";
  c->send(left);
  c->send(msg("cancel", "p1:2"));
  ASSERT_TRUE(c->reply("p1:2"));
  movePointer(200, 200);
  // Its task ends: only the keepalive still waits on the clock.
  ASSERT_TRUE(testing::eventually([&] {
    h.clock.advance(kCursorInterval);
    return h.clock.sleepers() == 1;
  }));
  EXPECT_EQ(cursorMessages(*c).size(), sent);
}

// Watching through the relay while the viewing line cannot be written: no frame and no pointer
// goes out; once the log works again, both do.
TEST(CursorAgent, NothingOfThePointerGoesOutBeforeTheViewingIsLogged) {
  Harness h;
  auto c = h.openWithCode();
  h.failAudit(true);
  proto::Msg watch = msg("stream_ctrl", "p1:1");
  watch.peerId = "p1";
  watch.streamActive = true;
  watch.fps = 10;
  c->send(watch);
  ASSERT_TRUE(c->reply("p1:1"));
  for (int i = 0; i < 10; ++i) {
    movePointer(10 + i, 10);
    h.clock.advance(kCursorInterval);
  }
  EXPECT_TRUE(cursorMessages(*c).empty());
  h.failAudit(false);
  ASSERT_TRUE(testing::eventually(
      [&] {
        movePointer(40, 40);
        h.clock.advance(kCursorInterval);
        return !cursorMessages(*c).empty();
      },
      std::chrono::seconds(10)))
      << [&] {
           std::string t;
           for (auto& m : c->written()) t += m.type + " ";
           for (auto& l : h.feedTexts()) t += "| " + l;
           return t;
         }();
}

}  // namespace
}  // namespace agent
