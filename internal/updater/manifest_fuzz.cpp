// The manifest decoder and the checks after it on arbitrary bytes. Whatever decodes must
// encode to JSON that decodes to the same manifest; nothing may be accepted without a valid
// signature, which random input cannot have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/updater/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = updater::decodeManifest(in)) {
    const std::string once = updater::encodeManifest(*m);
    auto back = updater::decodeManifest(once);
    if (!back || updater::encodeManifest(*back) != once) abort();
  }
  static const updater::Settings settings = [] {
    updater::Settings s;
    s.allowedHost = "updates.example";
    return s;
  }();
  static const updater::PublicKey key = {1, 2, 3};
  if (updater::evaluateManifest(in, settings, key)) abort();
  (void)updater::CompareVersions(in, "1.0.0");
  (void)updater::validateUpdateURL(in, "updates.example");
  return 0;
}
