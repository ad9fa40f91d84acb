// Arbitrary bytes as the server's side of the stream: first as the answer to the upgrade
// request, then (whatever the answer was) as frames through the message reader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "internal/base/text.h"
#include "internal/ws/frame.h"
#include "internal/ws/http.h"

namespace {

class Bytes : public ws::detail::Source {
 public:
  Bytes(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  base::Result<size_t> readSome(char* dst, size_t n) override {
    if (n_ == 0) return base::fail("EOF");
    // Short reads, driven by the data, exercise the buffer's refill paths.
    size_t k = std::min({n, n_, size_t{1} + (p_[0] % 64) * 97});
    std::memcpy(dst, p_, k);
    p_ += k;
    n_ -= k;
    return k;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

struct Control : ws::detail::ControlHandler {
  void onPing(std::string_view p) override {
    if (p.size() > ws::detail::kMaxControlPayload) __builtin_trap();
  }
  void onClose(uint16_t code) override {
    if (code != ws::detail::kCloseNone && !ws::detail::sendableCloseCode(code)) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses where the stream starts, so both parsers see arbitrary input.
  bool handshake = data[0] & 1;
  Bytes src(data + 1, size - 1);
  ws::detail::BufferedReader br(src);
  if (handshake) {
    auto r = ws::detail::readResponseHead(br);
    if (r && r->status != 101) {
      auto body = ws::detail::readErrorBody(br, *r);
      if (body.size() > ws::detail::kMaxErrorBody) __builtin_trap();
      return 0;
    }
    if (!r) return 0;
  }
  Control control;
  ws::detail::MessageReader reader(br, control);
  constexpr uint64_t kLimit = 1 << 16;  // small, so the fuzzer reaches the limit paths
  for (int i = 0; i < 64; ++i) {
    auto m = reader.readMessage(kLimit);
    if (!m) break;
    if (m->payload.size() > kLimit) __builtin_trap();
    if (!m->binary && !base::validUTF8(m->payload)) __builtin_trap();
  }
  return 0;
}
