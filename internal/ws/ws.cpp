#include "internal/ws/ws.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/ws/frame.h"
#include "internal/ws/http.h"
#include "internal/ws/net.h"
#include "internal/ws/url.h"

namespace ws {
namespace {

using detail::Opcode;

constexpr auto kDataTimeout = std::chrono::seconds(60);
constexpr auto kControlTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::milliseconds(300);
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A write buffer grown past this by one large message is released afterwards.
constexpr size_t kKeptWriteBuffer = 1 << 20;
constexpr const char* kClosedText = "ws: connection closed";

std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(k));
  return out;
}

// A header name or value we would put on the wire: no CR, LF or NUL can end a line early.
bool safeHeaderText(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

class ConnImpl final : public Conn, private detail::ControlHandler {
 public:
  explicit ConnImpl(std::unique_ptr<detail::Stream> stream)
      : stream_(std::move(stream)), br_(*stream_), reader_(br_, *this) {}

  detail::Stream& stream() { return *stream_; }
  detail::BufferedReader& bufferedReader() { return br_; }

  base::Result<Message> ReadMessage() override {
    if (readErr_) return base::fail(*readErr_);
    int64_t limit = readLimit_.load(std::memory_order_relaxed);
    auto m = reader_.readMessage(static_cast<uint64_t>(limit > 0 ? limit : kDefaultReadLimit));
    if (!m) {
      // Sticky: after any failure the stream position is unknown.
      readErr_ = closed_.load() ? base::Error(kClosedText) : m.error();
      // The peer broke the protocol: fail the connection with the code that says how, so a
      // later Close sends no "normal closure".
      if (auto code = reader_.failure(); code != detail::kCloseNone) closeWith(code);
      return base::fail(*readErr_);
    }
    return m;
  }

  base::Status WriteMessage(bool binary, std::string_view payload) override {
    return writeFrame(binary ? detail::kBinary : detail::kText, payload, kDataTimeout);
  }

  base::Status Ping() override { return writeFrame(detail::kPing, {}, kControlTimeout); }

  base::Status Close() override {
    closeWith(detail::kCloseNormal);
    return {};
  }

  void SetReadLimit(int64_t n) override { readLimit_.store(n, std::memory_order_relaxed); }
  void SetFrameHook(std::function<void()> hook) override { frameHook_ = std::move(hook); }

 private:
  // A close frame with `code` (best effort), then the stream is shut down; only the first
  // call does anything. After the peer's own close the answer is its code echoed instead.
  void closeWith(detail::CloseCode code) {
    if (closed_.exchange(true)) return;
    const int peer = peerClose_.load();
    // Only try the lock: a long write in progress keeps it, and the shutdown below ends it.
    if (wmu_.try_lock()) {
      sendCloseLocked(static_cast<uint16_t>(peer >= 0 ? peer : code));
      wmu_.unlock();
    }
    stream_->shutdown();
  }

  // The connection's one close frame (code 0: without a status code); nothing is written after it.
  void sendCloseLocked(uint16_t code) REQUIRES(wmu_) {
    if (!brokenErr_) {
      const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
      if (sendLocked(detail::kClose, std::string_view(payload, code ? 2 : 0), kCloseTimeout)) stream_->closeNotify();
    }
    brokenErr_ = base::Error(kClosedText);
  }

  void onPing(std::string_view payload) override {
    // A failure marks the connection broken and shuts it down, so the next read fails.
    (void)writeFrame(detail::kPong, payload, kControlTimeout);
  }

  void onFrame() override {
    if (frameHook_) frameHook_();
  }

  void onClose(uint16_t code) override {
    // §5.5.1: the answer echoes the peer's code. While a long write holds the lock, Close
    // sends it instead.
    peerClose_.store(code);
    if (wmu_.try_lock()) {
      sendCloseLocked(code);
      wmu_.unlock();
    }
  }

  base::Status writeFrame(uint8_t opcode, std::string_view payload, base::Duration timeout) {
    base::MutexLock g(wmu_);
    return writeFrameLocked(opcode, payload, timeout);
  }

  base::Status writeFrameLocked(uint8_t opcode, std::string_view payload, base::Duration timeout)
      REQUIRES(wmu_) {
    if (closed_.load()) return base::fail(kClosedText);
    if (brokenErr_) return base::fail(*brokenErr_);
    auto s = sendLocked(opcode, payload, timeout);
    if (!s) {
      // A half-written frame leaves the stream unusable: end the connection for everyone.
      brokenErr_ = closed_.load() ? base::Error(kClosedText) : s.error();
      stream_->shutdown();
      return base::fail(*brokenErr_);
    }
    return s;
  }

  // One frame, one buffer, one write call.
  base::Status sendLocked(uint8_t opcode, std::string_view payload, base::Duration timeout)
      REQUIRES(wmu_) {
    uint8_t key[4];
    if (RAND_bytes(key, sizeof key) != 1) return base::fail("ws: no secure random source");
    wbuf_.clear();
    char* out = detail::growUninitialized(wbuf_, detail::kMaxHeader + payload.size());
    size_t h = detail::encodeHeader(reinterpret_cast<uint8_t*>(out), opcode, true, payload.size(), key);
    detail::maskBytes(out + h, payload.data(), payload.size(), key);
    auto s = stream_->writeAll(out, h + payload.size(), base::SteadyClock::now() + timeout);
    if (wbuf_.capacity() > kKeptWriteBuffer) std::string().swap(wbuf_);
    return s;
  }

  std::unique_ptr<detail::Stream> stream_;  // set once; its methods are thread-safe per contract
  std::atomic<int64_t> readLimit_{kDefaultReadLimit};
  std::function<void()> frameHook_;  // set and called on the reading thread only
  std::atomic<bool> closed_{false};
  std::atomic<int> peerClose_{-1};  // the code of the peer's close frame (0: none), -1 before it

  // Reader-only state (ReadMessage is called from one thread at a time).
  detail::BufferedReader br_;
  detail::MessageReader reader_;
  std::optional<base::Error> readErr_;

  base::Mutex wmu_;  // serialises frame writes
  // Set after a failed write or Close: later writes fail at once.
  std::optional<base::Error> brokenErr_ GUARDED_BY(wmu_);
  std::string wbuf_ GUARDED_BY(wmu_);  // reused frame buffer
};

}  // namespace

base::Error HandshakeError::error() const { return base::Error(fmt::format("HTTP {}: {}", Status, Body)); }

std::string acceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in(key);
  in += kGUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha1(), nullptr);
  return base64(digest, n);
}

base::Result<std::shared_ptr<Conn>> Dial(const base::Ctx& ctx, std::string_view url, const Headers* headers) {
  DialOptions opts;
  opts.headers = headers;
  return Dial(ctx, url, opts);
}

base::Result<std::shared_ptr<Conn>> Dial(const base::Ctx& ctx, std::string_view rawURL, const DialOptions& opts) {
  auto u = detail::parseURL(rawURL);
  if (!u) return base::fail(u.error());
  if (opts.headers) {
    for (const auto& [name, values] : *opts.headers) {
      bool ok = !name.empty() && safeHeaderText(name) && name.find(':') == std::string::npos;
      for (const auto& v : values) ok = ok && safeHeaderText(v);
      if (!ok) return base::fail("ws: invalid request header");
    }
  }

  auto fd = detail::connectTcp(ctx, u->hostname, u->port, base::SteadyClock::now() + kConnectTimeout);
  if (!fd) return base::fail(fd.error());
  std::unique_ptr<detail::Stream> stream;
  if (u->scheme == "ws") {
    stream = detail::tcpStream(std::move(*fd));
  } else if (u->scheme == "wss") {
    auto tls = detail::tlsClient(ctx, std::move(*fd), {u->hostname, opts.extraCAFiles});
    if (!tls) return base::fail(tls.error());
    stream = std::move(*tls);
  } else {
    return base::fail("unsupported scheme " + base::quote(u->scheme));
  }
  stream->setContext(&ctx);
  auto conn = std::make_shared<ConnImpl>(std::move(stream));

  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return base::fail("ws: no secure random source");
  const std::string key = base64(nonce, sizeof nonce);

  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n",
      u->requestURI, u->host, key);
  if (opts.headers) {
    for (const auto& [name, values] : *opts.headers)
      for (const auto& v : values) fmt::format_to(std::back_inserter(req), "{}: {}\r\n", name, v);
  }
  req += "\r\n";
  if (auto s = conn->stream().writeAll(req.data(), req.size(), std::nullopt); !s) return base::fail(s.error());

  auto resp = detail::readResponseHead(conn->bufferedReader());
  if (!resp) return base::fail(resp.error());
  if (resp->status != 101) {
    HandshakeError he{resp->status, std::string(base::trimSpace(detail::readErrorBody(conn->bufferedReader(), *resp)))};
    if (opts.handshake) *opts.handshake = he;
    return base::fail(he.error());
  }
  const std::string* accept = resp->get("sec-websocket-accept");
  if (!accept || *accept != acceptKey(key)) return base::fail("bad Sec-WebSocket-Accept");
  conn->stream().setContext(nullptr);
  return std::shared_ptr<Conn>(std::move(conn));
}

}  // namespace ws
