// DecodeMsg on arbitrary bytes; whatever it accepts must encode to JSON that an independent
// parser accepts (valid UTF-8 included) and that reads back to the same encoding.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/proto/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = proto::DecodeMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const std::string once = proto::EncodeMsg(*m);

  boost::json::parse_options opts;
  opts.max_depth = 100;
  boost::system::error_code ec;
  boost::json::parse(once, ec, {}, opts);
  if (ec) abort();

  auto back = proto::DecodeMsg(once);
  if (!back || proto::EncodeMsg(*back) != once) abort();
  return 0;
}
