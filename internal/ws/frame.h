// Frame layer of the WebSocket client (RFC 6455 §5), independent of any socket so that it can
// be fed from memory (fuzzing, benchmarks) as well as from a TCP or TLS stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/ws/ws.h"

namespace ws::detail {

enum Opcode : uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Status codes of the close frame that fails a connection (§7.4.1).
enum CloseCode : uint16_t {
  kCloseNone = 0,  // the stream itself failed or the peer closed: no close frame is owed
  kCloseNormal = 1000,
  kCloseProtocolError = 1002,
  kCloseInvalidData = 1007,  // a text message or close reason that is not UTF-8
  kCloseTooLarge = 1009,
};

// Whether a close frame may carry this status code (§7.4): the codes defined for use on the
// wire (1004 is reserved; 1005, 1006 and 1015 only stand for "no code", "no close frame" and
// "TLS failed" locally) and the ones registered or private (3000-4999).
bool sendableCloseCode(uint16_t code);

inline constexpr size_t kMaxHeader = 14;
inline constexpr size_t kMaxControlPayload = 125;

// dst[i] = src[i] ^ key[i % 4] for i < n; dst may be src. Word-wise, never byte by byte.
void maskBytes(char* dst, const char* src, size_t n, const uint8_t key[4]);

// Writes the frame header (§5.2) into out (kMaxHeader bytes); a non-null key sets the mask bit
// and follows the length. Returns the header's size.
size_t encodeHeader(uint8_t* out, uint8_t opcode, bool fin, uint64_t length, const uint8_t* key);

// Where the frame bytes come from. readSome blocks until at least one byte is there and
// returns how many it stored (1..n); end of stream is the error "EOF".
class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<size_t> readSome(char* dst, size_t n) = 0;
};

// A 4096-byte buffer in front of a Source. The handshake response is read through it and it
// is kept for the frames, so bytes sent right behind the response are not lost. Large reads
// bypass the buffer and land directly in the caller's memory.
class BufferedReader {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufferedReader(Source& src) : src_(src), buf_(new char[kSize]) {}

  base::Status readFull(char* dst, size_t n);
  // Up to n bytes, at least one: what is buffered, else one read of the source.
  base::Result<size_t> readSome(char* dst, size_t n);
  // One line ending in LF (returned without CR LF); fails once more than `max` bytes pass.
  base::Result<std::string> readLine(size_t max);

 private:
  base::Status fill();

  Source& src_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t key[4] = {};
  uint64_t length = 0;
};

// Reads one frame header; a length over `limit` fails with "ws: message too large" before
// any payload is read. A set mask bit fails with "ws: bad masking" when rejectMasked (the
// client's side); otherwise it is reported and the key read. Reserved bits fail with
// "ws: reserved bits set": no extension is ever negotiated. On a failure that is the peer's
// violation, *closeCode (when given) says how the connection must be failed.
base::Result<FrameHeader> readHeader(BufferedReader& br, uint64_t limit, bool rejectMasked,
                                     CloseCode* closeCode = nullptr);

// What the reader does with control frames. Called on the reader's thread, in stream order.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual void onPing(std::string_view payload) = 0;
  // A valid close frame: its status code, 0 when it carried none.
  virtual void onClose(uint16_t code) = 0;
  // Any frame's header has been read.
  virtual void onFrame() {}
};

// The client's side of message reading: frames from a server must be unmasked; fragments are
// joined with control frames allowed between them (§5.4, §5.5). Each payload is allocated once
// at its announced length and read straight into the message. A text message must be UTF-8; a
// close frame's body is empty or a code that may be sent and a UTF-8 reason (§5.5.1).
class MessageReader {
 public:
  MessageReader(BufferedReader& br, ControlHandler& control) : br_(br), control_(control) {}
  // limit: largest frame and message in bytes (> 0).
  base::Result<Message> readMessage(uint64_t limit);
  // After a failed readMessage: the close code the connection must be failed with, or
  // kCloseNone when the stream failed or the peer closed.
  CloseCode failure() const { return failure_; }

 private:
  base::Result<Message> readFrames(uint64_t limit);

  BufferedReader& br_;
  ControlHandler& control_;
  CloseCode failure_ = kCloseNone;
};

// Appends n uninitialised bytes to s (no zero fill) and returns where they start.
char* growUninitialized(std::string& s, size_t n);

}  // namespace ws::detail
