// One "upload" message with a 1 MiB chunk (about 1.4 MB of JSON) decoded into Msg, and one
// "result" with 1 MiB of data encoded, each beside the bare library work it stands on: a
// Boost.JSON parse plus a Base64 decode, and a Boost.JSON serialise of the same value. The true
// floors are the Base64 work alone (OpenSSL's, on the same text and data): the code runs no DOM
// parse and no generic serialiser.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <random>
#include <string>

#include "internal/proto/base64.h"
#include "internal/proto/msg.h"

namespace {

const std::string& chunk() {
  static const std::string c = [] {
    std::string s(1 << 20, '\0');
    std::mt19937_64 rng(7);
    for (char& ch : s) ch = char(rng());
    return s;
  }();
  return c;
}

const std::string& uploadJSON() {
  static const std::string j = [] {
    proto::Msg m;
    m.id = "u-42";
    m.type = "upload";
    m.path = "report.bin";
    m.offset = 3 << 20;
    m.data = chunk();
    return proto::EncodeMsg(m);
  }();
  return j;
}

void DecodeUpload(benchmark::State& state) {
  const std::string& json = uploadJSON();
  for (auto _ : state) {
    auto m = proto::DecodeMsg(json);
    if (!m || m->data.size() != chunk().size()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(DecodeUpload)->Unit(benchmark::kMicrosecond);

// The floor: Boost.JSON's own parse into a monotonic arena, then the Base64 text decoded.
template <bool kOpenSSL>
void ParseUploadBare(benchmark::State& state) {
  const std::string& json = uploadJSON();
  for (auto _ : state) {
    unsigned char stack[4096];
    boost::json::monotonic_resource mr(stack, sizeof stack);
    boost::json::value v = boost::json::parse(json, &mr);
    const boost::json::string& text = v.as_object().at("data").as_string();
    std::string data;
    if (kOpenSSL) {
      data.resize(text.size() / 4 * 3);
      int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                              reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
      if (n < 0) state.SkipWithError("decode failed");
    } else if (!proto::decodeBase64(text, data)) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(json.size()));
}
BENCHMARK(ParseUploadBare<false>)->Name("BoostParse+Base64")->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseUploadBare<true>)->Name("BoostParse+OpenSSLBase64")->Unit(benchmark::kMicrosecond);

// The true floors: Base64 alone, the message's data text decoded and its bytes encoded, by our
// own codec (the faster here) and by OpenSSL's.
template <bool kOpenSSL>
void Base64DecodeFloor(benchmark::State& state) {
  const std::string text = proto::encodeBase64(chunk());
  std::string data(text.size() / 4 * 3, '\0');
  for (auto _ : state) {
    if (kOpenSSL) {
      int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                              reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
      if (n < 0) state.SkipWithError("decode failed");
    } else if (!proto::decodeBase64(text, data)) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(uploadJSON().size()));
}
BENCHMARK(Base64DecodeFloor<false>)->Name("Base64Decode")->Unit(benchmark::kMicrosecond);
BENCHMARK(Base64DecodeFloor<true>)->Name("OpenSSLBase64Decode")->Unit(benchmark::kMicrosecond);

template <bool kOpenSSL>
void Base64EncodeFloor(benchmark::State& state) {
  std::string text(chunk().size() / 3 * 4 + 8, '\0');
  for (auto _ : state) {
    if (kOpenSSL) {
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(chunk().data()), int(chunk().size()));
    } else {
      text = proto::encodeBase64(chunk());
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(Base64EncodeFloor<false>)->Name("Base64Encode")->Unit(benchmark::kMicrosecond);
BENCHMARK(Base64EncodeFloor<true>)->Name("OpenSSLBase64Encode")->Unit(benchmark::kMicrosecond);

proto::Msg resultMsg() {
  proto::Msg m;
  m.id = "d-17";
  m.type = "result";
  m.ok = true;
  m.data = chunk();
  m.size = 1 << 20;
  return m;
}

void EncodeResult(benchmark::State& state) {
  const proto::Msg m = resultMsg();
  size_t size = 0;
  for (auto _ : state) {
    std::string json = proto::EncodeMsg(m);
    size = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(EncodeResult)->Unit(benchmark::kMicrosecond);

// The same message as a ready boost::json::value (its Base64 text already made).
void SerializeBare(benchmark::State& state) {
  const proto::Msg m = resultMsg();
  const boost::json::value v = {{"id", m.id},     {"type", m.type},
                                {"ok", true},     {"data", proto::encodeBase64(m.data)},
                                {"size", m.size}, {"exitCode", 0}};
  size_t size = 0;
  for (auto _ : state) {
    std::string json = boost::json::serialize(v);
    size = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}
BENCHMARK(SerializeBare)->Name("BoostSerialize")->Unit(benchmark::kMicrosecond);

}  // namespace
