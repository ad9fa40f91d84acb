// Standard Base64 (RFC 4648 §4) with padding: the `data` field of relay messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace proto {

constexpr size_t base64Size(size_t n) { return (n + 2) / 3 * 4; }

// Appends the encoding of bytes to out, growing it once.
void appendBase64(std::string& out, std::string_view bytes);
std::string encodeBase64(std::string_view bytes);

// Strict: length a multiple of 4, padding required, no white space, unused bits zero. On
// failure returns false and leaves out empty.
bool decodeBase64(std::string_view text, std::string& out);

}  // namespace proto
