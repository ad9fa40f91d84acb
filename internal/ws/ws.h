// WebSocket client (RFC 6455) over TCP or TLS for the agent's one relay connection: dial and
// upgrade, read whole messages (fragments reassembled, pings and close answered), write
// single-frame messages, each write bounded by a deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace ws {

using Headers = std::map<std::string, std::vector<std::string>>;

// Largest message ReadMessage accepts unless SetReadLimit says otherwise.
inline constexpr int64_t kDefaultReadLimit = 16 << 20;

struct Message {
  bool binary = false;
  std::string payload;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // One reader at a time.
  virtual base::Result<Message> ReadMessage() = 0;
  base::Result<std::string> Read() {
    auto m = ReadMessage();
    if (!m) return base::fail(m.error());
    return std::move(m->payload);
  }
  // Writes may come from any thread; they are serialised.
  virtual base::Status WriteMessage(bool binary, std::string_view payload) = 0;
  base::Status Write(std::string_view text) { return WriteMessage(false, text); }
  base::Status WriteBinary(std::string_view data) { return WriteMessage(true, data); }
  virtual base::Status Ping() = 0;
  // Best-effort close frame, then the stream is shut down (waking a blocked reader) and
  // closed. Idempotent and safe from any thread.
  virtual base::Status Close() = 0;
  // Largest message (and frame) ReadMessage accepts; 0 or less means kDefaultReadLimit.
  // Connections that enforce no limit ignore it.
  virtual void SetReadLimit(int64_t) {}
  // Called on the reading thread for every frame the peer sends, pongs and pings included,
  // while ReadMessage reads: the sign of life a watchdog needs, as control frames never come
  // out of ReadMessage. Set it before reading, from the reading thread; empty turns it off.
  // Connections without frames ignore it.
  virtual void SetFrameHook(std::function<void()>) {}
};

// Dial's failure when the server answers the upgrade with a status other than 101.
struct HandshakeError {
  int Status = 0;
  std::string Body;  // at most the first 512 bytes of the body, trimmed of white space
  // "HTTP %d: %s"
  base::Error error() const;
};

struct DialOptions {
  const Headers* headers = nullptr;
  // When set, receives the status and body of a non-101 answer.
  HandshakeError* handshake = nullptr;
  // Test seam: PEM files of certificate authorities trusted in addition to the system store.
  // Production never sets it.
  std::vector<std::string> extraCAFiles;
};

// ctx bounds the whole dial (TCP connect additionally by 10 s). Error texts name host and
// port but never the URL's query, which may carry secrets.
base::Result<std::shared_ptr<Conn>> Dial(const base::Ctx& ctx, std::string_view url, const Headers* headers = nullptr);
base::Result<std::shared_ptr<Conn>> Dial(const base::Ctx& ctx, std::string_view url, const DialOptions& opts);

// The Sec-WebSocket-Accept value a server must answer to `key` (RFC 6455 §4.2.2).
std::string acceptKey(std::string_view key);

}  // namespace ws
