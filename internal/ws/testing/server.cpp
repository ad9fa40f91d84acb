#include "internal/ws/testing/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/ws/frame.h"
#include "internal/ws/ws.h"

namespace ws::testing {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif
constexpr uint64_t kMaxFrame = 256ull << 20;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Waits for fd until the deadline: "timeout" when it passes.
base::Status waitUntil(int fd, short events, base::TimePoint deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::SteadyClock::now()).count();
    if (left <= 0) return base::fail("timeout");
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::fail(base::errnoError("poll"));
  }
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// The buffered reading side of a connection; the deadline is set before each read call.
struct ServerConn::Reader final : detail::Source {
  explicit Reader(int fd) : fd(fd), br(*this) {}
  base::Result<size_t> readSome(char* dst, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd, dst, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return base::fail("EOF");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::errnoError("read"));
      if (auto s = waitUntil(fd, POLLIN, deadline); !s) return base::fail(s.error());
    }
  }
  int fd;
  base::TimePoint deadline;
  detail::BufferedReader br;
};

std::string Request::header(std::string_view name) const {
  size_t pos = raw.find("\r\n");
  while (pos != std::string::npos && pos + 2 < raw.size()) {
    size_t start = pos + 2, end = raw.find("\r\n", start);
    std::string_view line(raw.data() + start, (end == std::string::npos ? raw.size() : end) - start);
    auto colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return lower(a) == lower(b); })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = end;
  }
  return "";
}

int Received::closeCode() const {
  if (!isClose() || payload.size() < 2) return -1;
  return (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
}

ServerConn::ServerConn(base::UniqueFd fd, Request request, std::unique_ptr<Reader> reader)
    : fd_(std::move(fd)), request_(std::move(request)), reader_(std::move(reader)) {}

ServerConn::~ServerConn() = default;

base::Result<Received> ServerConn::readFrame(base::Duration timeout) {
  reader_->deadline = base::SteadyClock::now() + timeout;
  auto h = detail::readHeader(reader_->br, kMaxFrame, false);
  if (!h) return base::fail(h.error());
  Received r;
  r.opcode = h->opcode;
  r.fin = h->fin;
  r.masked = h->masked;
  char* dst = detail::growUninitialized(r.payload, static_cast<size_t>(h->length));
  if (auto s = reader_->br.readFull(dst, r.payload.size()); !s) return base::fail(s.error());
  if (h->masked) detail::maskBytes(dst, dst, r.payload.size(), h->key);
  return r;
}

base::Result<Received> ServerConn::readMessage(base::Duration timeout) {
  auto deadline = base::SteadyClock::now() + timeout;
  for (;;) {
    auto f = readFrame(deadline - base::SteadyClock::now());
    if (!f) return f;
    if (f->opcode >= 8 || (!assembling_ && f->fin)) return f;
    if (!assembling_) {
      if (f->opcode == 0) return f;  // a continuation without a start: report it as it came
      partial_ = std::move(*f);
      assembling_ = true;
      continue;
    }
    partial_.payload += f->payload;
    partial_.masked = partial_.masked && f->masked;
    ++partial_.frames;
    if (f->fin) {
      assembling_ = false;
      partial_.fin = true;
      return std::move(partial_);
    }
  }
}

base::Status ServerConn::sendClose(int code, std::string_view reason) {
  std::string p;
  if (code >= 0) {
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 0xff);
    p += reason;
  }
  return sendFrame(8, p);
}

base::Status ServerConn::sendFrame(uint8_t opcode, std::string_view payload, bool fin, bool mask) {
  uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame(detail::kMaxHeader + payload.size(), '\0');
  size_t h = detail::encodeHeader(reinterpret_cast<uint8_t*>(frame.data()), opcode, fin, payload.size(), mask ? key : nullptr);
  if (mask) detail::maskBytes(frame.data() + h, payload.data(), payload.size(), key);
  else std::memcpy(frame.data() + h, payload.data(), payload.size());
  frame.resize(h + payload.size());
  return sendRaw(frame);
}

base::Status ServerConn::sendRaw(std::string_view bytes) {
  std::lock_guard g(wmu_);
  auto deadline = base::SteadyClock::now() + 30s;
  while (!bytes.empty()) {
    ssize_t r = ::send(fd_.get(), bytes.data(), bytes.size(), kSendFlags);
    if (r >= 0) {
      bytes.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::errnoError("write"));
    if (auto s = waitUntil(fd_.get(), POLLOUT, deadline); !s) return s;
  }
  return {};
}

base::Status ServerConn::waitReadable(base::Duration timeout) {
  return waitUntil(fd_.get(), POLLIN, base::SteadyClock::now() + timeout);
}

void ServerConn::close() { ::shutdown(fd_.get(), SHUT_RDWR); }

Server::Server() {
#ifdef __linux__
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
  if (listener_) ::fcntl(listener_.get(), F_SETFD, FD_CLOEXEC);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_.get(), 64) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "ws::testing::Server: cannot listen: %s\n", std::strerror(errno));
    std::abort();
  }
  setNonBlocking(listener_.get());
  port_ = ntohs(a.sin_port);
}

Server::~Server() = default;

std::string Server::url(std::string_view pathAndQuery) const {
  return fmt::format("ws://127.0.0.1:{}{}", port_, pathAndQuery);
}

void Server::setResponder(Responder r) {
  std::lock_guard g(mu_);
  responder_ = std::move(r);
}

std::string Server::upgradeResponse(const Request& r) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         acceptKey(r.header("Sec-WebSocket-Key")) + "\r\n\r\n";
}

base::Result<std::unique_ptr<ServerConn>> Server::accept(base::Duration timeout) {
  auto deadline = base::SteadyClock::now() + timeout;
  base::UniqueFd fd;
  for (;;) {
    fd.reset(::accept(listener_.get(), nullptr, nullptr));
    if (fd) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return base::fail(base::errnoError("accept"));
    if (auto s = waitUntil(listener_.get(), POLLIN, deadline); !s) return base::fail(s.error());
  }
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  setNonBlocking(fd.get());
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto reader = std::make_unique<ServerConn::Reader>(fd.get());
  reader->deadline = deadline;
  Request req;
  for (;;) {
    auto line = reader->br.readLine(64 << 10);
    if (!line) return base::fail(line.error().wrap("reading the upgrade request"));
    if (req.raw.empty()) req.requestLine = *line;
    req.raw += *line + "\r\n";
    if (line->empty()) break;
  }
  Responder respond;
  {
    std::lock_guard g(mu_);
    respond = responder_;
  }
  std::string answer = respond ? respond(req) : upgradeResponse(req);
  auto conn = std::make_unique<ServerConn>(std::move(fd), std::move(req), std::move(reader));
  if (!answer.empty()) {
    if (auto s = conn->sendRaw(answer); !s) return base::fail(s.error());
  }
  return conn;
}

}  // namespace ws::testing
