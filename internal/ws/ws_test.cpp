// The client against the in-process test server: request format, handshake failures, hostile
// frames, limits, close and concurrency.
#include "internal/ws/ws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <thread>

#include "internal/ws/frame.h"
#include "internal/ws/testing/server.h"
#include "internal/ws/url.h"

namespace ws {
namespace {

using namespace std::literals;
using testing::Server;
using testing::ServerConn;

base::Ctx bg() { return base::Context::background(); }

// Raw frame bytes as a server would (or should not) send them.
std::string frame(uint8_t opcode, std::string_view payload, bool fin = true) {
  uint8_t h[detail::kMaxHeader];
  size_t n = detail::encodeHeader(h, opcode, fin, payload.size(), nullptr);
  return std::string(reinterpret_cast<char*>(h), n) + std::string(payload);
}

// A header announcing `length` bytes, without them.
std::string header(uint8_t opcode, uint64_t length, bool fin = true) {
  uint8_t h[detail::kMaxHeader];
  return std::string(reinterpret_cast<char*>(h), detail::encodeHeader(h, opcode, fin, length, nullptr));
}

// Dials srv on another thread while accepting on this one.
struct Pair {
  std::shared_ptr<Conn> client;
  std::unique_ptr<ServerConn> server;
};
Pair connect(Server& srv, const std::string& path = "/") {
  base::Result<std::shared_ptr<Conn>> c = base::fail("not dialled");
  std::thread t([&] { c = Dial(bg(), srv.url(path)); });
  auto s = srv.accept();
  t.join();
  EXPECT_TRUE(c) << c.error().text();
  EXPECT_TRUE(s) << s.error().text();
  if (!c || !s) return {};
  return {*c, std::move(*s)};
}

TEST(URL, Parts) {
  struct Case {
    const char* url;
    const char* host;
    const char* hostname;
    const char* port;
    const char* uri;
  } cases[] = {
      {"wss://relay.example.com/agent", "relay.example.com", "relay.example.com", "443", "/agent"},
      {"ws://relay.example.com:8080/support-relay/agent?code=1&x=y", "relay.example.com:8080", "relay.example.com",
       "8080", "/support-relay/agent?code=1&x=y"},
      {"ws://h", "h", "h", "80", "/"},
      {"WS://h?q", "h", "h", "80", "/?q"},
      {"ws://user:pw@h:1/p#frag", "h:1", "h", "1", "/p"},
      {"wss://[::1]:9000/a b", "[::1]:9000", "::1", "9000", "/a%20b"},
      {"ws://h/caf\xc3\xa9?x=\xc3\xa9", "h", "h", "80", "/caf%C3%A9?x=%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = detail::parseURL(c.url);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->requestURI, c.uri);
  }
}

TEST(URL, ErrorsNeverQuoteTheURL) {
  for (const char* url : {"relay/agent?elevate_secret=S3CRET", "ws://?elevate_secret=S3CRET", "ws://h:99999/?elevate_secret=S3CRET",
                          "ws://h/\r\nX: 1?elevate_secret=S3CRET", "ws://[::1/?elevate_secret=S3CRET", "1ws://h/?elevate_secret=S3CRET"}) {
    SCOPED_TRACE(url);
    auto u = Dial(bg(), url);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text().find("S3CRET"), std::string::npos) << u.error().text();
    EXPECT_EQ(u.error().text().rfind("ws: invalid URL", 0), 0u) << u.error().text();
  }
}

TEST(Dial, RequestIsExactlyTheUpgrade) {
  Server srv;
  Headers extra{{"X-Agent", {"a", "b"}}};
  base::Result<std::shared_ptr<Conn>> c = base::fail("");
  std::thread t([&] { c = Dial(bg(), srv.url("/support-relay/agent?code=12&s=x%2F"), &extra); });
  auto s = srv.accept();
  t.join();
  ASSERT_TRUE(s);
  ASSERT_TRUE(c) << c.error().text();
  const auto& raw = (*s)->request().raw;
  std::string key = (*s)->request().header("Sec-WebSocket-Key");
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(raw, "GET /support-relay/agent?code=12&s=x%2F HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                     "\r\nSec-WebSocket-Version: 13\r\nX-Agent: a\r\nX-Agent: b\r\n\r\n");
}

TEST(Dial, HeadersThatWouldSplitTheRequestAreRefused) {
  for (Headers h : {Headers{{"X", {"a\r\nEvil: 1"}}}, Headers{{"X\n", {"a"}}}, Headers{{"A:B", {"a"}}}, Headers{{"", {"a"}}}}) {
    auto c = Dial(bg(), "ws://127.0.0.1:1/", &h);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "ws: invalid request header");
  }
}

TEST(AcceptKey, RFCExample) { EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="); }

TEST(Dial, HandshakeFailures) {
  const std::string body2000 = "  \n" + std::string(1997, 'b');
  struct Case {
    const char* name;
    std::function<std::string(const testing::Request&)> respond;
    std::string want;
    int status = 0;
  } cases[] = {
      {"wrong accept",
       [](const testing::Request&) {
         return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: s3pPLMBiTxaLFV+Dt9PzB5rvwR0=\r\n\r\n";
       },
       "bad Sec-WebSocket-Accept"},
      {"accept differing in case only",
       [](const testing::Request& r) {
         std::string a = acceptKey(r.header("Sec-WebSocket-Key"));
         for (auto& ch : a) {
           if (std::isalpha(static_cast<unsigned char>(ch))) {
             ch = static_cast<char>(std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch));
             break;
           }
         }
         return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n";
       },
       "bad Sec-WebSocket-Accept"},
      {"missing accept", [](const testing::Request&) { return "HTTP/1.1 101 Switching Protocols\r\n\r\n"; },
       "bad Sec-WebSocket-Accept"},
      {"403 with a long body",
       [&](const testing::Request&) {
         return "HTTP/1.1 403 Forbidden\r\nContent-Length: 2000\r\n\r\n" + body2000;
       },
       "HTTP 403: " + std::string(509, 'b'), 403},
      {"chunked body",
       [](const testing::Request&) {
         return std::string("HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
       },
       "HTTP 500: hello world", 500},
      {"body until close",
       [](const testing::Request&) { return std::string("HTTP/1.0 404 Not Found\r\n\r\n  gone \r\n"); }, "HTTP 404: gone",
       404},
      {"headers too large",
       [](const testing::Request&) { return "HTTP/1.1 101 OK\r\nX: " + std::string(20000, 'x') + "\r\n\r\n"; },
       "ws: response header too large"},
      {"many header lines",
       [](const testing::Request&) {
         std::string r = "HTTP/1.1 101 OK\r\n";
         for (int i = 0; i < 2000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       },
       "ws: response header too large"},
      {"not HTTP", [](const testing::Request&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); },
       "ws: malformed HTTP response"},
      {"bad header line", [](const testing::Request&) { return std::string("HTTP/1.1 101 OK\r\nnocolon\r\n\r\n"); },
       "ws: malformed HTTP response header"},
      {"closed without answer", [](const testing::Request&) { return std::string(); }, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    srv.setResponder(c.respond);
    HandshakeError he;
    DialOptions opts;
    opts.handshake = &he;
    base::Result<std::shared_ptr<Conn>> conn = base::fail("");
    std::thread t([&] { conn = Dial(bg(), srv.url("/?elevate_secret=S3CRET"), opts); });
    {
      auto s = srv.accept();
      ASSERT_TRUE(s) << s.error().text();
      (*s)->close();  // the body ends here for answers without a length
    }
    t.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), c.want);
    EXPECT_EQ(he.Status, c.status);
  }
}

TEST(Dial, BytesRightBehindTheUpgradeAreKept) {
  Server srv;
  srv.setResponder([](const testing::Request& r) {
    return Server::upgradeResponse(r) + frame(detail::kText, "first") + frame(detail::kBinary, std::string(5000, 'z'));
  });
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  auto m = p.client->ReadMessage();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->payload, "first");
  m = p.client->ReadMessage();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->payload, std::string(5000, 'z'));
}

TEST(Dial, NetworkErrorsNameHostPortOnly) {
  int port;
  {
    Server closed;
    port = closed.port();
  }
  auto c = Dial(bg(), "ws://127.0.0.1:" + std::to_string(port) + "/agent?elevate_code=1&elevate_secret=S3CRET");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

TEST(Dial, UnsupportedSchemeAfterConnecting) {
  Server srv;
  std::string url = srv.url();
  url.replace(0, 2, "http");
  auto c = Dial(bg(), url);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "unsupported scheme \"http\"");
  EXPECT_FALSE(srv.accept(2s));  // the connection was opened, then closed without a request
}

TEST(Dial, ContextBoundsTheHandshake) {
  Server srv;
  srv.setResponder([](const testing::Request&) { return std::string(); });  // never answers
  {
    auto [ctx, cancel] = base::Context::withCancel(bg());
    base::Result<std::unique_ptr<ServerConn>> s = base::fail("not accepted");
    // The server side stays open until Dial has returned: its end of stream must not race the
    // cancel.
    std::thread t([&, cancel = cancel] {
      s = srv.accept();
      cancel();
    });
    auto c = Dial(ctx, srv.url());
    t.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), base::kCanceled);
  }
  {
    auto [ctx, cancel] = base::Context::withTimeout(bg(), 200ms);
    std::unique_ptr<ServerConn> held;
    std::thread t([&] { held = std::move(*srv.accept()); });
    auto c = Dial(ctx, srv.url());
    t.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), base::kDeadlineExceeded);
  }
}

TEST(Conn, EchoSizesAndLengthForms) {
  Server srv;
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  for (size_t n : {0, 1, 125, 126, 65535, 65536, 1 << 20}) {
    SCOPED_TRACE(n);
    std::string payload(n, '\0');
    // ASCII, NUL included: it goes back as text, which must be UTF-8.
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<char>((i * 7) & 0x7f);
    ASSERT_TRUE(p.client->WriteBinary(payload));
    auto f = p.server->readFrame();
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(f->masked && f->fin && f->isBinary());
    EXPECT_EQ(f->payload, payload);
    ASSERT_TRUE(p.server->sendText(payload));
    auto m = p.client->ReadMessage();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_FALSE(m->binary);
    EXPECT_EQ(m->payload, payload);
  }
  ASSERT_TRUE(p.client->Ping());
  auto f = p.server->readFrame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->isPing() && f->payload.empty());
}

TEST(Conn, FragmentsWithPingBetweenAndPongEcho) {
  Server srv;
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  ASSERT_TRUE(p.server->sendRaw(frame(detail::kText, "Hel", false) + frame(detail::kPing, "are you there") +
                                frame(detail::kContinuation, "lo ", false) + frame(detail::kContinuation, "world")));
  auto m = p.client->ReadMessage();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->payload, "Hello world");
  auto pong = p.server->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_TRUE(pong->isPong());
  EXPECT_EQ(pong->payload, "are you there");
}

TEST(Conn, HostileFramesFailTheConnectionWithTheirCode) {
  std::string masked = frame(detail::kText, "hi");
  masked[1] = static_cast<char>(masked[1] | 0x80);
  masked.insert(2, "\1\2\3\4");
  std::string topBit = "\x82\x7f\x80\0\0\0\0\0\0\0"s;
  auto reserved = [](std::string f, uint8_t bits) {
    f[0] = static_cast<char>(f[0] | bits);
    return f;
  };
  // code: the close frame the client must send; 0 = none (the server ends the stream itself).
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
    int code;
  } cases[] = {
      {"masked frame", masked, "ws: bad masking", 1002},
      {"opcode 3", frame(3, "x"), "ws: unknown opcode 3", 1002},
      {"opcode 11", frame(11, "x"), "ws: unknown opcode 11", 1002},
      {"RSV1 on text", reserved(frame(detail::kText, "x"), 0x40), "ws: reserved bits set", 1002},
      {"RSV2 on binary", reserved(frame(detail::kBinary, "x"), 0x20), "ws: reserved bits set", 1002},
      {"RSV3 on ping", reserved(frame(detail::kPing, "p"), 0x10), "ws: reserved bits set", 1002},
      {"RSV1 on a continuation",
       frame(detail::kText, "a", false) + reserved(frame(detail::kContinuation, "b"), 0x40),
       "ws: reserved bits set", 1002},
      {"64-bit length with top bit", topBit, "ws: message too large", 1009},
      {"one byte over the limit", header(detail::kBinary, kDefaultReadLimit + 1), "ws: message too large", 1009},
      {"fragments over the limit",
       header(detail::kBinary, kDefaultReadLimit, false) + std::string(kDefaultReadLimit, 'a') + header(0, 1),
       "ws: message too large", 1009},
      {"ping over 125 bytes", frame(detail::kPing, std::string(126, 'p')), "ws: bad control frame", 1002},
      {"fragmented ping", frame(detail::kPing, "p", false), "ws: bad control frame", 1002},
      {"fragmented close", frame(detail::kClose, "", false), "ws: bad control frame", 1002},
      {"continuation without start", frame(detail::kContinuation, "x"), "ws: unexpected continuation frame", 1002},
      {"data frame inside continuation", frame(detail::kText, "a", false) + frame(detail::kBinary, "b"),
       "ws: unexpected data frame during continuation", 1002},
      {"text with a stray byte", frame(detail::kText, "ok\xff"), "ws: invalid UTF-8 in text message", 1007},
      {"text with an overlong slash", frame(detail::kText, "\xc0\xaf"), "ws: invalid UTF-8 in text message", 1007},
      {"text with a surrogate", frame(detail::kText, "\xed\xa0\x80"), "ws: invalid UTF-8 in text message", 1007},
      {"text ending inside a character", frame(detail::kText, "\xd0", false) + frame(detail::kContinuation, ""),
       "ws: invalid UTF-8 in text message", 1007},
      {"close with a 1-byte body", frame(detail::kClose, "\x03"), "ws: bad close frame", 1002},
      {"close with code 1005 (no code)", frame(detail::kClose, "\x03\xed"), "ws: bad close code 1005", 1002},
      {"close with code 1006 (no close frame)", frame(detail::kClose, "\x03\xee"), "ws: bad close code 1006", 1002},
      {"close with code 1015 (TLS failed)", frame(detail::kClose, "\x03\xf7"), "ws: bad close code 1015", 1002},
      {"close with reserved code 1004", frame(detail::kClose, "\x03\xec" "bye"), "ws: bad close code 1004", 1002},
      {"close with code 999", frame(detail::kClose, "\x03\xe7"), "ws: bad close code 999", 1002},
      {"close with code 2999", frame(detail::kClose, "\x0b\xb7"), "ws: bad close code 2999", 1002},
      {"close with code 5000", frame(detail::kClose, "\x13\x88"), "ws: bad close code 5000", 1002},
      {"close with a reason that is not UTF-8", frame(detail::kClose, "\x03\xe8ok\xc0\xaf"),
       "ws: invalid UTF-8 in close reason", 1007},
      {"truncated frame", header(detail::kText, 100) + "short", "EOF", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv;
    auto p = connect(srv);
    ASSERT_TRUE(p.client);
    std::thread w([&] {
      (void)p.server->sendRaw(c.bytes);
      if (c.code == 0) p.server->close();
    });
    auto m = p.client->ReadMessage();
    w.join();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.want);
    EXPECT_EQ(p.client->ReadMessage().error().text(), c.want);  // stays failed
    if (c.code == 0) continue;
    EXPECT_EQ(p.client->Write("late").error().text(), "ws: connection closed");
    EXPECT_TRUE(p.client->Close());  // sends nothing more: the first close frame stands
    auto f = p.server->readFrame();
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(f->isClose());
    EXPECT_EQ(f->closeCode(), c.code);
    EXPECT_EQ(p.server->readFrame().error().text(), "EOF");
  }
}

TEST(Conn, BinaryNeedsNoUTF8AndTextMayBeSplitInsideACharacter) {
  Server srv;
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  ASSERT_TRUE(p.server->sendRaw(frame(detail::kBinary, "\xff\xc0\xaf") + frame(detail::kText, "\xd0\x9f\xd1", false) +
                                frame(detail::kContinuation, "\x80\xd0\xb8", false) + frame(detail::kContinuation, "\xf0\x9f\x98\x80")));
  auto bin = p.client->ReadMessage();
  ASSERT_TRUE(bin) << bin.error().text();
  EXPECT_EQ(bin->payload, "\xff\xc0\xaf");
  auto text = p.client->ReadMessage();
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(text->payload, "При\xf0\x9f\x98\x80");
}

// Control frames never come out of ReadMessage, yet they show that the peer is alive.
TEST(Conn, TheFrameHookSeesControlFramesToo) {
  Server srv;
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  int frames = 0;
  p.client->SetFrameHook([&] { ++frames; });
  ASSERT_TRUE(p.server->sendRaw(frame(detail::kPong, "") + frame(detail::kPing, "x") + frame(detail::kText, "a")));
  auto m = p.client->ReadMessage();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(frames, 3);
  p.client->SetFrameHook(nullptr);
  ASSERT_TRUE(p.server->sendRaw(frame(detail::kText, "b")));
  ASSERT_TRUE(p.client->ReadMessage());
  EXPECT_EQ(frames, 3);
}

TEST(Conn, LimitIsInclusiveAndSettable) {
  Server srv;
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  std::thread w([&] { (void)p.server->sendBinary(std::string(kDefaultReadLimit, 'x')); });
  auto m = p.client->ReadMessage();
  w.join();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->payload.size(), static_cast<size_t>(kDefaultReadLimit));
  EXPECT_EQ(m->payload.capacity(), m->payload.size());  // allocated once, at the announced length

  p.client->SetReadLimit(10);
  ASSERT_TRUE(p.server->sendBinary(std::string(10, 'x')));
  EXPECT_TRUE(p.client->ReadMessage());
  ASSERT_TRUE(p.server->sendBinary(std::string(11, 'x')));
  EXPECT_EQ(p.client->ReadMessage().error().text(), "ws: message too large");
}

// The answer to the peer's close echoes its code (none when it gave none) and is the only
// close frame sent: the owner's Close afterwards adds nothing.
TEST(Conn, PeerCloseIsAnsweredWithItsCodeAndEndsReading) {
  struct Case {
    int code;  // -1: a close frame without a body
    std::string_view reason;
  } cases[] = {{-1, ""}, {1000, ""}, {1001, "going away"}, {1011, "внутренняя ошибка"}, {1014, ""},
               {3000, ""}, {4999, "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Server srv;
    auto p = connect(srv);
    ASSERT_TRUE(p.client);
    ASSERT_TRUE(p.server->sendClose(c.code, c.reason));
    EXPECT_EQ(p.client->ReadMessage().error().text(), "EOF");
    auto reply = p.server->readFrame();
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_TRUE(reply->isClose());
    EXPECT_EQ(reply->closeCode(), c.code);
    EXPECT_EQ(reply->payload.size(), c.code < 0 ? 0u : 2u);
    EXPECT_EQ(p.client->Write("late").error().text(), "ws: connection closed");
    EXPECT_TRUE(p.client->Close());
    EXPECT_EQ(p.server->readFrame().error().text(), "EOF");
  }
}

// A long write holds the lock when the peer's close comes in: the echo is then Close's.
TEST(Conn, PeerCloseDuringALongWriteIsStillEchoed) {
  Server srv;
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  // Far more than the socket buffers hold: once its first bytes arrive, the write (and the
  // lock) lasts until the server reads.
  const std::string big(32 << 20, 'x');
  base::Status written;
  std::thread writer([&] { written = p.client->WriteBinary(big); });
  ASSERT_TRUE(p.server->waitReadable());
  ASSERT_TRUE(p.server->sendClose(1001));
  EXPECT_EQ(p.client->ReadMessage().error().text(), "EOF");
  std::thread drain([&] {
    auto m = p.server->readMessage(30s);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->payload.size(), big.size());
    auto f = p.server->readFrame(30s);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_TRUE(f->isClose());
    EXPECT_EQ(f->closeCode(), 1001);
    EXPECT_EQ(p.server->readFrame().error().text(), "EOF");
  });
  writer.join();
  EXPECT_TRUE(written) << written.error().text();
  EXPECT_TRUE(p.client->Close());
  drain.join();
}

TEST(Conn, CloseSendsNormalClosureAndIsIdempotent) {
  Server srv;
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  EXPECT_TRUE(p.client->Close());
  EXPECT_TRUE(p.client->Close());
  auto f = p.server->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->closeCode(), 1000);
  EXPECT_EQ(p.server->readFrame().error().text(), "EOF");  // the stream is shut down
  EXPECT_EQ(p.client->Write("late").error().text(), "ws: connection closed");
  EXPECT_EQ(p.client->Ping().error().text(), "ws: connection closed");
  EXPECT_EQ(p.client->ReadMessage().error().text(), "ws: connection closed");
}

TEST(Concurrency, CloseWakesABlockedReader) {
  Server srv;
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  std::atomic<bool> started{false};
  base::Result<Message> got = base::fail("");
  std::thread reader([&] {
    started = true;
    got = p.client->ReadMessage();
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // let it block in the read
  std::thread closer([&] { EXPECT_TRUE(p.client->Close()); });
  reader.join();
  closer.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "ws: connection closed");
}

TEST(Concurrency, WriteFailureBreaksTheConnection) {
  Server srv;
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  base::Result<Message> got = base::fail("");
  std::thread reader([&] { got = p.client->ReadMessage(); });
  p.server.reset();  // closed with nothing read: the peer resets the connection
  base::Status s;
  for (int i = 0; i < 1000 && s; ++i) s = p.client->WriteBinary(std::string(64 << 10, 'x'));
  ASSERT_FALSE(s);
  reader.join();  // the failed write shut the stream down under the reader
  EXPECT_FALSE(got);
  auto again = p.client->Write("x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), s.error().text());
}

TEST(Concurrency, ManyWritersOneReader) {
  Server srv;
  auto p = connect(srv);
  ASSERT_TRUE(p.client);
  constexpr int kWriters = 8, kEach = 200;
  // The server echoes every frame and checks that none was torn.
  std::thread echo([&] {
    for (int i = 0; i < kWriters * kEach + 1; ++i) {
      auto f = p.server->readFrame();
      ASSERT_TRUE(f) << f.error().text();
      if (f->isPing()) continue;
      ASSERT_TRUE(f->payload.find_first_not_of(f->payload[0]) == std::string::npos);
      ASSERT_TRUE(p.server->sendBinary(f->payload));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(p.client->WriteBinary(std::string(100 + i * 37, static_cast<char>('a' + w))));
      }
      if (w == 0) {
        ASSERT_TRUE(p.client->Ping());
      }
    });
  }
  std::map<char, int> counts;
  for (int i = 0; i < kWriters * kEach; ++i) {
    auto m = p.client->ReadMessage();
    ASSERT_TRUE(m) << m.error().text();
    ++counts[m->payload[0]];
  }
  for (auto& t : writers) t.join();
  echo.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(counts[static_cast<char>('a' + w)], kEach);
}

}  // namespace
}  // namespace ws
