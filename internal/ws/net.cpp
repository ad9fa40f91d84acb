#include "internal/ws/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/base/mutex.h"

namespace ws::detail {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

constexpr int kKeepAliveSeconds = 15;
// A TLS write that must first read (a handshake message from the server) re-tries this often,
// since the reader thread may consume the bytes it waits for.
constexpr auto kTlsWriteReadSlice = std::chrono::milliseconds(10);

base::Status fdStatus(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return base::fail(base::errnoError("getsockopt"));
  if (err != 0) return base::fail(std::string("connect: ") + std::strerror(err));
  return {};
}

base::Result<base::UniqueFd> openSocket(int family) {
#ifdef __linux__
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::fail(base::errnoError("socket"));
#else
  base::UniqueFd fd(::socket(family, SOCK_STREAM, 0));
  if (!fd) return base::fail(base::errnoError("socket"));
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
#endif
  int one = 1, idle = kKeepAliveSeconds;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#else
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

base::Result<short> pollFd(int fd, short events, std::optional<base::TimePoint> deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::SteadyClock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return base::fail(base::errnoError("poll"));
    if (n == 0 && deadline && base::SteadyClock::now() >= *deadline) return base::fail("i/o timeout");
  }
}

class TcpStream final : public Stream {
 public:
  using Stream::Stream;

  base::Result<size_t> readSome(char* dst, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_.get(), dst, n, 0);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) return base::fail("EOF");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::errnoError("read"));
      if (auto w = wait(POLLIN, std::nullopt); !w) return base::fail(w.error());
    }
  }

  base::Status writeAll(const char* p, size_t n, std::optional<base::TimePoint> deadline) override {
    while (n > 0) {
      ssize_t r = ::send(fd_.get(), p, n, kSendFlags);
      if (r >= 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::errnoError("write"));
      if (auto w = wait(POLLOUT, deadline); !w) return base::fail(w.error());
    }
    return {};
  }
};

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a dead peer; this one
// sends with MSG_NOSIGNAL and otherwise behaves the same on a non-blocking socket.
int bioWrite(BIO* b, const char* p, int n) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t r = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), p, n, kSendFlags);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int bioRead(BIO* b, char* p, int n) {
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), p, n, 0);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketBio() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ws socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

std::string sslErrorText(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return std::string("tls: ") + (reason ? reason : fallback);
}

struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class TlsStream final : public Stream {
 public:
  TlsStream(base::UniqueFd fd, std::unique_ptr<SSL, SslDeleter> ssl) : Stream(std::move(fd)), ssl_(std::move(ssl)) {}

  // Before the stream is shared, so without the lock (it would be held while waiting on the
  // socket).
  base::Status handshake() NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
      int r = SSL_connect(ssl_.get());
      if (r == 1) return {};
      int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto w = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::nullopt); !w) return base::fail(w.error());
        continue;
      }
      long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return base::fail(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify));
      }
      return base::fail(ioError(err, "handshake failed"));
    }
  }

  base::Result<size_t> readSome(char* dst, size_t n) override {
    int want = static_cast<int>(std::min<size_t>(n, INT_MAX));
    for (;;) {
      int r, err = 0;
      std::string text;
      {
        base::MutexLock g(mu_);
        ERR_clear_error();
        r = SSL_read(ssl_.get(), dst, want);
        if (r <= 0) {
          err = SSL_get_error(ssl_.get(), r);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) text = ioError(err, "read failed");
        }
      }
      if (r > 0) return static_cast<size_t>(r);
      if (!text.empty()) return base::fail(text);
      // Post-handshake messages (tickets, key updates) can make a read want to write.
      if (auto w = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::nullopt); !w) return base::fail(w.error());
    }
  }

  base::Status writeAll(const char* p, size_t n, std::optional<base::TimePoint> deadline) override {
    while (n > 0) {
      int r, err = 0;
      std::string text;
      {
        base::MutexLock g(mu_);
        ERR_clear_error();
        r = SSL_write(ssl_.get(), p, static_cast<int>(std::min<size_t>(n, INT_MAX)));
        if (r <= 0) {
          err = SSL_get_error(ssl_.get(), r);
          if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) text = ioError(err, "write failed");
        }
      }
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (!text.empty()) return base::fail(text);
      if (err == SSL_ERROR_WANT_WRITE) {
        if (auto w = wait(POLLOUT, deadline); !w) return base::fail(w.error());
        continue;
      }
      // Wants to read: the reader may take those bytes first, so poll in short slices and retry.
      auto slice = base::SteadyClock::now() + kTlsWriteReadSlice;
      if (deadline && *deadline <= base::SteadyClock::now()) return base::fail("i/o timeout");
      auto w = wait(POLLIN, deadline ? std::min(*deadline, slice) : slice);
      if (!w && w.error().text() != "i/o timeout") return base::fail(w.error());
    }
    return {};
  }

  void closeNotify() override {
    base::MutexLock g(mu_);
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

 private:
  // Text for a failed SSL call; err from SSL_get_error. Called with mu_ held (or before the
  // stream is shared).
  std::string ioError(int err, const char* fallback) {
    if (err == SSL_ERROR_ZERO_RETURN) return "EOF";
    if (err == SSL_ERROR_SYSCALL) {
      int e = errno;
      if (ERR_peek_error() == 0) return e == 0 ? "EOF" : std::string("tls: ") + std::strerror(e);
    }
    return sslErrorText(fallback);
  }

  // Serialises every SSL_* call on ssl_: OpenSSL's SSL object is not safe for a concurrent
  // read and write. Never held while waiting on the socket. Guarding the pointer itself makes
  // every ssl_.get() a checked use of the object.
  base::Mutex mu_;
  std::unique_ptr<SSL, SslDeleter> ssl_ GUARDED_BY(mu_);
};

bool isIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

void Stream::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

base::Result<short> Stream::wait(short events, std::optional<base::TimePoint> deadline) {
  if (ctx_) return base::waitFd(*ctx_, fd_.get(), events, deadline);
  return pollFd(fd_.get(), events, deadline);
}

base::Result<base::UniqueFd> connectTcp(const base::Ctx& ctx, const std::string& host, const std::string& port,
                                        base::TimePoint deadline) {
  // host:port only: the caller's URL may carry secrets in its query.
  const std::string where = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  if (auto e = ctx->err()) return base::fail(e->wrap(where));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Name resolution blocks in the resolver (bounded by its own time-outs); ctx is checked after.
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return base::fail(where + ": lookup " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  base::Error last("no addresses");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (auto e = ctx->err()) return base::fail(e->wrap(where));
    auto fd = openSocket(ai->ai_family);
    if (!fd) {
      last = fd.error();
      continue;
    }
    int r;
    do r = ::connect(fd->get(), ai->ai_addr, ai->ai_addrlen);
    while (r < 0 && errno == EINTR);
    if (r == 0) return std::move(*fd);
    if (errno != EINPROGRESS) {
      last = base::errnoError("connect");
      continue;
    }
    auto w = base::waitFd(ctx, fd->get(), POLLOUT, deadline);
    if (!w) return base::fail(w.error().wrap(where));  // cancelled or out of time: no next address
    if (auto s = fdStatus(fd->get()); !s) {
      last = s.error();
      continue;
    }
    return std::move(*fd);
  }
  return base::fail(last.wrap(where));
}

std::unique_ptr<Stream> tcpStream(base::UniqueFd fd) { return std::make_unique<TcpStream>(std::move(fd)); }

base::Result<std::unique_ptr<Stream>> tlsClient(const base::Ctx& ctx, base::UniqueFd fd, const TlsConfig& cfg) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxDeleter> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return base::fail(sslErrorText("no TLS context"));
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  // Renegotiation is refused, as the platform clients we replace do.
  SSL_CTX_set_options(sctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(sctx.get()) != 1) return base::fail(sslErrorText("no trust store"));
  for (const auto& file : cfg.extraCAFiles) {
    if (SSL_CTX_load_verify_locations(sctx.get(), file.c_str(), nullptr) != 1)
      return base::fail(sslErrorText("cannot load CA file"));
  }
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(sctx.get()));
  if (!ssl) return base::fail(sslErrorText("no TLS session"));
  SSL_set_mode(ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (isIPLiteral(cfg.serverName)) {
    // No SNI for addresses (RFC 6066 §3); the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), cfg.serverName.c_str()) != 1)
      return base::fail(sslErrorText("bad address"));
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), cfg.serverName.c_str()) != 1 || SSL_set1_host(ssl.get(), cfg.serverName.c_str()) != 1)
      return base::fail(sslErrorText("bad server name"));
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  BIO* bio = BIO_new(socketBio());
  if (!bio) return base::fail(sslErrorText("no BIO"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd.get())));
  SSL_set_bio(ssl.get(), bio, bio);
  auto stream = std::make_unique<TlsStream>(std::move(fd), std::move(ssl));
  stream->setContext(&ctx);
  if (auto s = stream->handshake(); !s) return base::fail(s.error());
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace ws::detail
