// The agent over a real WebSocket connection to an in-process server.
#include <gtest/gtest.h>

#include "internal/agent/testing.h"
#include "internal/ws/testing/server.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// Run on a thread of its own, shut down and joined on every way out of the test.
class RunningAgent {
 public:
  explicit RunningAgent(Agent& a) : a_(a), t_([&a] { a.Run(); }) {}
  ~RunningAgent() {
    a_.Shutdown("конец теста");
    t_.join();
  }

 private:
  Agent& a_;
  std::thread t_;
};

TEST(Relay, SessionOverARealConnection) {
  ws::testing::Server server;
  base::FakeClock clock;
  AgentTimings t;
  t.clock = &clock;
  auto audit = std::make_shared<MemoryAudit::Shared>();
  auto a = Agent::New(server.url("/support-relay/agent"), std::make_unique<MemoryAudit>(audit), {}, t);
  RunningAgent running(*a);
  a->OpenAccess();

  auto conn = server.accept();
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->request().requestLine, "GET /support-relay/agent HTTP/1.1");
  ASSERT_TRUE((*conn)->sendText(R"({"type":"hello","code":"481516","reconnectSecret":"x"})"));
  ASSERT_TRUE(eventually([&] { return a->Snapshot().Code == "481516"; }));
  // The user's permissions follow the hello.
  auto perms = (*conn)->readMessage();
  ASSERT_TRUE(perms) << perms.error().text();
  EXPECT_EQ(perms->payload,
            R"({"type":"permissions","exitCode":0,"info":{"clipboard":true,"control":true,"exec":true,"files":true,"screen":true}})");

  // A command is answered in a masked text frame.
  ASSERT_TRUE((*conn)->sendText(R"({"type":"frob","id":"p1:7"})"));
  auto reply = (*conn)->readMessage();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_TRUE(reply->isText() && reply->masked);
  EXPECT_EQ(reply->payload, R"({"id":"p1:7","type":"result","error":"неизвестная команда \"frob\"","exitCode":-1})");

  // Keepalive: a ping 25 s after the start.
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(25s);
  auto ping = (*conn)->readMessage();
  ASSERT_TRUE(ping);
  EXPECT_TRUE(ping->isPing());
  // The keepalive sleeps again, so it no longer holds the write lock: a close frame is only
  // sent when no other write is in progress.
  ASSERT_TRUE(clock.awaitSleepers(1));

  // Closing access sends a normal close and ends the connection.
  a->CloseAccess();
  auto close = (*conn)->readMessage();
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->isClose());
  EXPECT_EQ(close->closeCode(), 1000);
  EXPECT_FALSE((*conn)->readMessage(2s));
}

TEST(Relay, DialFailureIsAuditedAndRetried) {
  ws::testing::Server server;
  server.setResponder([](const ws::testing::Request&) { return "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope"; });
  base::FakeClock clock;
  AgentTimings t;
  t.clock = &clock;
  auto audit = std::make_shared<MemoryAudit::Shared>();
  auto a = Agent::New(server.url("/support-relay/agent?secret=1"), std::make_unique<MemoryAudit>(audit), {}, t);
  RunningAgent running(*a);
  a->OpenAccess();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(eventually([&] { return a->Snapshot().Status == "Нет связи с сервером поддержки, повторяем…"; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(audit->mu);
    return !audit->lines.empty() && audit->lines.back() == "ошибка подключения к relay: HTTP 403: nope";
  }));
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(5s);
  EXPECT_TRUE(server.accept());
}

// A relay that refuses the elevated dial with a page repeating the query without its "?": the
// elevation values stay out of the audit log, in the spelling the query gave them too.
TEST(Relay, ARefusalRepeatingTheElevationQueryLeavesNoSecretInTheLog) {
  ws::testing::Server server;
  server.setResponder([](const ws::testing::Request& r) {
    const std::string& line = r.requestLine;  // "GET /path?query HTTP/1.1"
    const size_t q = line.find('?'), end = line.rfind(' ');
    const std::string body = "refused " + (q < end ? line.substr(q + 1, end - q - 1) : std::string("-"));
    return "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  });
  auto audit = std::make_shared<MemoryAudit::Shared>();
  auto a = Agent::New(server.url("/support-relay/agent"), std::make_unique<MemoryAudit>(audit));
  RunningAgent running(*a);
  a->StartElevated("740213", "Relay+Secret/9");
  auto conn = server.accept();
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_NE((*conn)->request().requestLine.find("elevate_secret=Relay%2BSecret%2F9"), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(audit->mu);
    return !audit->lines.empty() && audit->lines.back().starts_with("ошибка подключения к relay");
  }));
  std::lock_guard g(audit->mu);
  EXPECT_EQ(audit->lines.back(), "ошибка подключения к relay: HTTP 403: refused elevate_code=***&elevate_secret=***");
  for (const auto& l : audit->lines) {
    EXPECT_EQ(l.find("740213"), std::string::npos) << l;
    EXPECT_EQ(l.find("Secret"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace agent::testing
