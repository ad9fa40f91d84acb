// The frame layer fed from memory: masking, header forms, buffering and message assembly.
#include "internal/ws/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace ws::detail {
namespace {

// Serves `data` in chunks of at most `chunk` bytes; counts the reads and records their sizes.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> readSome(char* dst, size_t n) override {
    if (pos_ == data_.size()) return base::fail("EOF");
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    asked.push_back(n);
    return k;
  }
  std::vector<size_t> asked;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

std::string frame(uint8_t opcode, std::string_view payload, bool fin = true) {
  uint8_t h[kMaxHeader];
  size_t n = encodeHeader(h, opcode, fin, payload.size(), nullptr);
  return std::string(reinterpret_cast<char*>(h), n) + std::string(payload);
}

struct Recorder : ControlHandler {
  void onPing(std::string_view p) override { pings.emplace_back(p); }
  void onClose(uint16_t code) override { closes.push_back(code); }
  std::vector<std::string> pings;
  std::vector<uint16_t> closes;
};

TEST(Mask, MatchesBytewiseForEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  std::string src(300, '\0');
  for (auto& c : src) c = static_cast<char>(rng());
  const uint8_t key[4] = {0xde, 0xad, 0xbe, 0xef};
  for (size_t off = 0; off < 8; ++off) {
    for (size_t n = 0; n + off <= src.size(); n += (n < 80 ? 1 : 37)) {
      std::string out(n, '\0');
      maskBytes(out.data(), src.data() + off, n, key);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(static_cast<uint8_t>(out[i]), static_cast<uint8_t>(src[off + i] ^ key[i % 4])) << off << " " << n;
      std::string inPlace = src.substr(off, n);
      maskBytes(inPlace.data(), inPlace.data(), n, key);
      ASSERT_EQ(inPlace, out);
    }
  }
}

TEST(Header, LengthForms) {
  struct Case {
    uint64_t length;
    size_t size;
    uint8_t code;
  } cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {65535, 4, 126}, {65536, 10, 127}, {1ull << 40, 10, 127}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    uint8_t h[kMaxHeader];
    const uint8_t key[4] = {1, 2, 3, 4};
    size_t n = encodeHeader(h, kBinary, true, c.length, key);
    EXPECT_EQ(n, c.size + 4);
    EXPECT_EQ(h[0], 0x82);
    EXPECT_EQ(h[1], 0x80 | c.code);
    EXPECT_EQ(std::memcmp(h + c.size, key, 4), 0);
    // Read back through the parser.
    MemorySource src(std::string(reinterpret_cast<char*>(h), n));
    BufferedReader br(src);
    auto got = readHeader(br, UINT64_MAX, false);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->length, c.length);
    EXPECT_TRUE(got->masked);
  }
}

TEST(BufferedReader, SmallReadsAreBufferedLargeOnesGoDirect) {
  std::string data(3 * 4096 + 10, 'x');
  MemorySource src(data);
  BufferedReader br(src);
  char small[10];
  ASSERT_TRUE(br.readFull(small, 10));
  std::string big(3 * 4096, '\0');
  ASSERT_TRUE(br.readFull(big.data(), big.size()));
  EXPECT_EQ(big, data.substr(10));
  // One buffer fill, then the rest straight into the destination.
  ASSERT_EQ(src.asked.size(), 2u);
  EXPECT_EQ(src.asked[0], BufferedReader::kSize);
  EXPECT_EQ(src.asked[1], 3 * 4096 + 10 - 4096);
}

TEST(BufferedReader, LineLimit) {
  MemorySource src("HTTP/1.1 101 OK\r\n" + std::string(100, 'a') + "\r\n");
  BufferedReader br(src);
  EXPECT_EQ(*br.readLine(50), "HTTP/1.1 101 OK");
  EXPECT_EQ(br.readLine(50).error().text(), "ws: response header too large");
}

TEST(MessageReader, FragmentsWithControlFramesBetween) {
  std::string wire = frame(kText, "Hel", false) + frame(kPing, "p1") + frame(kContinuation, "lo ", false) +
                     frame(kPong, "ignored") + frame(kContinuation, "world") + frame(kBinary, "") + frame(kClose, "");
  for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    MemorySource src(wire, chunk);
    BufferedReader br(src);
    Recorder rec;
    MessageReader r(br, rec);
    auto m = r.readMessage(kDefaultReadLimit);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->payload, "Hello world");
    EXPECT_FALSE(m->binary);
    EXPECT_EQ(rec.pings, std::vector<std::string>{"p1"});
    auto empty = r.readMessage(kDefaultReadLimit);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->binary);
    EXPECT_EQ(empty->payload, "");
    EXPECT_EQ(r.readMessage(kDefaultReadLimit).error().text(), "EOF");
    EXPECT_EQ(rec.closes, std::vector<uint16_t>{0});
  }
}

TEST(MessageReader, ReadLimitCountsTheAssembledMessage) {
  const uint64_t limit = 1000;
  auto read = [&](std::string wire) {
    MemorySource src(std::move(wire));
    BufferedReader br(src);
    Recorder rec;
    MessageReader r(br, rec);
    auto m = r.readMessage(limit);
    return m ? std::string("ok ") + std::to_string(m->payload.size()) : m.error().text();
  };
  EXPECT_EQ(read(frame(kBinary, std::string(1000, 'a'))), "ok 1000");
  EXPECT_EQ(read(frame(kBinary, std::string(1001, 'a'))), "ws: message too large");
  EXPECT_EQ(read(frame(kBinary, std::string(600, 'a'), false) + frame(kContinuation, std::string(400, 'a'))), "ok 1000");
  EXPECT_EQ(read(frame(kBinary, std::string(600, 'a'), false) + frame(kContinuation, std::string(401, 'a'))),
            "ws: message too large");
}

TEST(MessageReader, ManyFragmentsStayLinear) {
  // 4096 fragments of 1 KiB: capacity grows geometrically, so few reallocations.
  std::string wire = frame(kBinary, std::string(1024, 'a'), false);
  for (int i = 0; i < 4094; ++i) wire += frame(kContinuation, std::string(1024, 'b'), false);
  wire += frame(kContinuation, std::string(1024, 'c'));
  MemorySource src(wire);
  BufferedReader br(src);
  Recorder rec;
  MessageReader r(br, rec);
  auto m = r.readMessage(kDefaultReadLimit);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->payload.size(), 4096u * 1024);
  EXPECT_EQ(m->payload.back(), 'c');
  EXPECT_LE(m->payload.capacity(), 2 * m->payload.size());
}

}  // namespace
}  // namespace ws::detail
