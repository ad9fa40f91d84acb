// An in-process WebSocket server for tests: listens on 127.0.0.1, answers the upgrade (or
// answers it however a test says), reads client frames (unmasking them, reporting control
// frames) and sends well-formed or hostile bytes. Test code only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/fd.h"
#include "internal/base/result.h"

namespace ws::detail {
class BufferedReader;
}

namespace ws::testing {

using namespace std::chrono_literals;

// One upgrade request as the client sent it.
struct Request {
  std::string raw;          // request line and headers, up to and including the empty line
  std::string requestLine;  // "GET /path?query HTTP/1.1"
  // First value of the header (name case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

// One frame, or one data message with its fragments joined.
struct Received {
  uint8_t opcode = 0;   // 1 text, 2 binary, 8 close, 9 ping, 10 pong (0 for a lone continuation)
  std::string payload;  // unmasked
  bool fin = true;
  bool masked = true;   // every frame it came in was masked, as a client's must be
  int frames = 1;
  bool isText() const { return opcode == 1; }
  bool isBinary() const { return opcode == 2; }
  bool isClose() const { return opcode == 8; }
  bool isPing() const { return opcode == 9; }
  bool isPong() const { return opcode == 10; }
  // The status code of a close frame, -1 when it carries none.
  int closeCode() const;
};

// The server's side of one accepted connection. Thread contract: one thread reads while
// another writes; close() from any thread. The descriptor is closed by the destructor.
class ServerConn {
 public:
  struct Reader;
  ServerConn(base::UniqueFd fd, Request request, std::unique_ptr<Reader> reader);
  ~ServerConn();

  const Request& request() const { return request_; }

  // The next frame as it came. "EOF" once the client has closed, "timeout" after `timeout`.
  base::Result<Received> readFrame(base::Duration timeout = 10s);
  // The next data message with its fragments joined, or the next control frame on its own
  // (a ping between fragments is returned first; the message continues on the next call).
  base::Result<Received> readMessage(base::Duration timeout = 10s);
  // Waits until the client has sent bytes that nothing has read yet, reading none of them.
  base::Status waitReadable(base::Duration timeout = 10s);

  base::Status sendText(std::string_view s) { return sendFrame(1, s); }
  base::Status sendBinary(std::string_view s) { return sendFrame(2, s); }
  base::Status sendPing(std::string_view s = {}) { return sendFrame(9, s); }
  base::Status sendPong(std::string_view s = {}) { return sendFrame(10, s); }
  // A close frame with `code` (none when code < 0) and `reason`.
  base::Status sendClose(int code = 1000, std::string_view reason = {});
  // Any frame, including ones a server must not send (masked, unfinished control frames...).
  base::Status sendFrame(uint8_t opcode, std::string_view payload, bool fin = true, bool mask = false);
  base::Status sendRaw(std::string_view bytes);
  // Shuts the connection down both ways (the client sees end of stream). Idempotent.
  void close();

 private:
  base::UniqueFd fd_;
  Request request_;
  std::unique_ptr<Reader> reader_;  // reader thread only
  Received partial_;                // reader thread only: data message being assembled
  bool assembling_ = false;         // reader thread only
  std::mutex wmu_;                  // serialises writes
};

class Server {
 public:
  // Answers one upgrade request with the raw bytes to send (status line, headers, body and
  // whatever should follow); an empty text sends nothing.
  using Responder = std::function<std::string(const Request&)>;

  // Listens on 127.0.0.1 with a free port; aborts the test program if it cannot.
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:<port><pathAndQuery>"
  std::string url(std::string_view pathAndQuery = "/") const;

  // How later handshakes are answered; by default with upgradeResponse. Thread-safe.
  void setResponder(Responder r);
  // The correct 101 answer to a request, for responders that add bytes behind it.
  static std::string upgradeResponse(const Request& r);

  // Waits for the next connection, reads its request and answers it.
  base::Result<std::unique_ptr<ServerConn>> accept(base::Duration timeout = 10s);

 private:
  base::UniqueFd listener_;
  int port_ = 0;
  std::mutex mu_;
  Responder responder_;  // guarded by mu_
};

}  // namespace ws::testing
