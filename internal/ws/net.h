// Byte streams under the WebSocket client: TCP, and TLS over TCP, on non-blocking sockets.
#pragma once

#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/result.h"
#include "internal/ws/frame.h"

namespace ws::detail {

// Thread contract: one reader (readSome), writers serialised by the caller (writeAll,
// closeNotify), shutdown() from any thread. The descriptor is closed only by the destructor,
// so no thread still polling it can ever see its number reused; shutdown() is what wakes them.
class Stream : public Source {
 public:
  explicit Stream(base::UniqueFd fd) : fd_(std::move(fd)) {}
  // While set (during the dial only, before other threads see the stream), every wait also
  // ends with ctx and its deadline.
  void setContext(const base::Ctx* ctx) { ctx_ = ctx; }
  // Everything or an error; a deadline that passes fails with "i/o timeout".
  virtual base::Status writeAll(const char* p, size_t n, std::optional<base::TimePoint> deadline) = 0;
  // Best effort, never waits: TLS close_notify. Nothing on TCP.
  virtual void closeNotify() {}
  // Ends both directions at once; every blocked read and write returns. Idempotent.
  void shutdown();

 protected:
  base::Result<short> wait(short events, std::optional<base::TimePoint> deadline);

  base::UniqueFd fd_;
  const base::Ctx* ctx_ = nullptr;
};

// Resolves host and connects within `deadline` (and ctx). The socket is non-blocking,
// close-on-exec, without Nagle's delay and with TCP keep-alive (15 s idle, 15 s interval), so
// a half-open link ends a blocked read.
base::Result<base::UniqueFd> connectTcp(const base::Ctx& ctx, const std::string& host, const std::string& port,
                                        base::TimePoint deadline);

std::unique_ptr<Stream> tcpStream(base::UniqueFd fd);

struct TlsConfig {
  std::string serverName;  // host name or IP literal the certificate must match
  std::vector<std::string> extraCAFiles;
};
// TLS 1.2 or later over the connected socket, verified against the system store (plus
// extraCAFiles), SNI and host name checked; handshake bounded by ctx.
base::Result<std::unique_ptr<Stream>> tlsClient(const base::Ctx& ctx, base::UniqueFd fd, const TlsConfig& cfg);

}  // namespace ws::detail
