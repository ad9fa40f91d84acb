// The native video source's decisions. The encoder's output is recorded here with openh264 and
// given the shape a system encoder hands over (parameter sets apart, length-prefixed units).
#include "internal/platform/common/native_video.h"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace nativevideo {
namespace {

TEST(ChooseCaptureTarget, DisplayAndSize) {
  const Display retina{7, 1440, 900, 2880, 1800};
  const Display side{9, 1920, 1080, 1920, 1080};
  struct Case {
    const char* name;
    std::vector<Display> displays;
    uint32_t main;
    int maxWidth;
    CaptureTarget want;
  };
  const Case kCases[] = {
      {"pixels of the mode, scaled to the width limit", {retina}, 7, 1920, {7, 1920, 1200}},
      {"scaled, then rounded down to even", {retina}, 7, 1281, {7, 1280, 800}},
      {"no limit", {retina}, 7, 0, {7, 2880, 1800}},
      {"a limit above the width changes nothing", {side}, 9, 3000, {9, 1920, 1080}},
      {"the main display wherever it is listed", {side, retina}, 7, 0, {7, 2880, 1800}},
      {"the first when the main one is not listed", {side, retina}, 3, 0, {9, 1920, 1080}},
      {"points when the mode is unknown", {{4, 1366, 767, 0, 0}}, 4, 0, {4, 1366, 766}},
      {"points when the mode gives one size only", {{4, 1280, 800, 2560, 0}}, 4, 0, {4, 1280, 800}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = chooseCaptureTarget(c.displays, c.main, c.maxWidth);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(*t, c.want);
  }
  // A display asked for by its id, wherever it is listed; one that is not listed is not replaced.
  const std::vector<Display> both{retina, side};
  EXPECT_EQ(*chooseCaptureTarget(both, 7, 0, 9), (CaptureTarget{9, 1920, 1080}));
  EXPECT_EQ(*chooseCaptureTarget(both, 7, 0, 7), (CaptureTarget{7, 2880, 1800}));
  EXPECT_EQ(chooseCaptureTarget(both, 7, 0, 5).error().text(), "дисплей 5 не найден");
  EXPECT_EQ(chooseCaptureTarget({}, 1, 1920).error().text(), "нет доступных дисплеев");
  const Display noSize{1, 0, 0, 0, 0}, tiny{1, 1920, 1080, 0, 0};
  EXPECT_EQ(chooseCaptureTarget({&noSize, 1}, 1, 1920).error().text(), "не удалось определить размер дисплея");
  EXPECT_EQ(chooseCaptureTarget({&tiny, 1}, 1, 17).error().text(), "не удалось определить размер дисплея");
}

TEST(ParseDisplayId, OnlyTheListsOwnSpelling) {
  const std::pair<const char*, std::optional<uint32_t>> kCases[] = {
      {"69733382", 69733382u}, {"1", 1u}, {"4294967295", UINT32_MAX},
      {"", std::nullopt},      {"0", std::nullopt}, {"4294967296", std::nullopt}, {"99999999999", std::nullopt},
      {"-1", std::nullopt},    {"+1", std::nullopt}, {" 1", std::nullopt},        {"1x", std::nullopt},
      {"DUMMY0", std::nullopt},
  };
  for (const auto& [id, want] : kCases) EXPECT_EQ(parseDisplayId(id), want) << id;
}

TEST(EncoderSettings, RateLimitAndKeyFrameIntervals) {
  EXPECT_EQ(dataRateLimitBytes(1'800'000), 292'500);
  EXPECT_EQ(dataRateLimitBytes(2'500'000), 406'250);
  EXPECT_EQ(encoderSettings(30, 1'400'000),
            (EncoderSettings{.averageBitRate = 1'400'000,
                             .dataRateBytes = 227'500,
                             .dataRateSeconds = 1.0,
                             .expectedFrameRate = 30,
                             .maxKeyFrameInterval = 108'000,
                             .maxKeyFrameIntervalSeconds = 3600}));
}

TEST(IsNewPicture, OnlyCompleteFrames) {
  EXPECT_TRUE(isNewPicture(0));
  for (std::optional<int64_t> s : {std::optional<int64_t>{}, {1}, {2}, {3}, {4}, {5}}) EXPECT_FALSE(isNewPicture(s));
}

TEST(FrameControl, TimestampsIncreaseStrictly) {
  FrameControl fc;
  std::vector<int64_t> got;
  for (int64_t host : {1000, 1000, 1005, 5000, 4000}) got.push_back(fc.submit(host).ptsMicros);
  EXPECT_EQ(got, (std::vector<int64_t>{1000, 1012, 1024, 5000, 5012}));
}

TEST(FrameControl, KeyFramesAtTheStartAndOnRequest) {
  FrameControl fc;
  EXPECT_TRUE(fc.submit(1).forceKey);
  EXPECT_FALSE(fc.submit(2).forceKey);
  fc.requestKey();
  const auto requested = fc.submit(3);
  EXPECT_TRUE(requested.forceKey);
  EXPECT_FALSE(fc.submit(4).forceKey);
  EXPECT_NE(requested.tag, fc.submit(5).tag);
}

TEST(FrameControl, WhatAnAnswerCallsFor) {
  FrameControl fc;
  const uint64_t requested = fc.submit(1).tag, plain = fc.submit(2).tag;
  using F = FrameControl::Followup;
  struct Case {
    const char* name;
    uint64_t tag;
    bool delivered, key;
    F want;
  };
  const Case kCases[] = {
      {"requested key frame delivered", requested, true, true, F::kNone},
      {"requested key frame lost", requested, false, false, F::kRetryKey},
      {"requested key frame came out as a delta frame", requested, true, false, F::kRetryKey},
      {"plain picture delivered", plain, true, false, F::kNone},
      {"plain picture dropped", plain, false, false, F::kRedo},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameControl::followupFor(c.tag, c.delivered, c.key), c.want);
  }
}

TEST(FrameControl, LostKeyFramesAreRetriedTwentyTimesPerRequest) {
  FrameControl fc;
  fc.submit(1);
  fc.requestKey();
  uint64_t tag = fc.submit(2).tag;
  int retries = 0;
  while (fc.followupDue(FrameControl::Followup::kRetryKey, tag)) {
    ++retries;
    const auto again = fc.submit(10 + retries);
    ASSERT_TRUE(again.forceKey);  // every retry asks for a key frame again
    tag = again.tag;
  }
  EXPECT_EQ(retries, FrameControl::kMaxKeyRetries);
  EXPECT_FALSE(fc.submit(100).forceKey);
  // A new request starts the count over.
  fc.requestKey();
  tag = fc.submit(101).tag;
  EXPECT_TRUE(fc.followupDue(FrameControl::Followup::kRetryKey, tag));
}

TEST(FrameControl, ADroppedPictureIsRedoneUnlessANewerOneWent) {
  FrameControl fc;
  fc.submit(1);
  const uint64_t dropped = fc.submit(2).tag;
  EXPECT_TRUE(fc.followupDue(FrameControl::Followup::kRedo, dropped));
  const uint64_t dropped2 = fc.submit(3).tag;
  fc.submit(4);  // the screen changed meanwhile
  EXPECT_FALSE(fc.followupDue(FrameControl::Followup::kRedo, dropped2));
  EXPECT_FALSE(fc.followupDue(FrameControl::Followup::kNone, dropped2));
}

// ---- Annex B from recorded openh264 output

constexpr char kStartCode[] = {0, 0, 0, 1};
constexpr int kW = 96, kH = 64;

struct Unit {
  int type;
  std::string bytes;  // without its start code
};
// One recorded access unit, as the encoder wrote it, and as its units.
struct AccessUnit {
  std::string annexB;
  std::vector<Unit> units;
  bool key;
};

std::string be32(size_t n) {
  return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

// A moving gradient: every picture differs, so every one is coded.
std::vector<uint8_t> picture(int n) {
  std::vector<uint8_t> i420(kW * kH * 3 / 2, 128);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) i420[y * kW + x] = uint8_t((x * 2 + y + n * 7) & 0xff);
  }
  return i420;
}

// Six pictures: a key frame, four delta frames with a requested key frame as the fourth picture.
std::vector<AccessUnit> record() {
  ISVCEncoder* enc = nullptr;
  EXPECT_EQ(WelsCreateSVCEncoder(&enc), 0);
  int trace = WELS_LOG_ERROR;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
  SEncParamBase p{};
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = kW;
  p.iPicHeight = kH;
  p.iTargetBitrate = 500'000;
  p.fMaxFrameRate = 30;
  EXPECT_EQ(enc->Initialize(&p), 0);
  std::vector<AccessUnit> out;
  for (int n = 0; n < 6; ++n) {
    auto px = picture(n);
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = kW;
    src.iPicHeight = kH;
    src.iStride[0] = kW;
    src.iStride[1] = src.iStride[2] = kW / 2;
    src.pData[0] = px.data();
    src.pData[1] = px.data() + kW * kH;
    src.pData[2] = px.data() + kW * kH * 5 / 4;
    src.uiTimeStamp = n * 33;
    if (n == 3) enc->ForceIntraFrame(true);
    SFrameBSInfo info{};
    EXPECT_EQ(enc->EncodeFrame(&src, &info), 0);
    AccessUnit au;
    au.key = info.eFrameType == videoFrameTypeIDR;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      const char* at = reinterpret_cast<const char*>(layer.pBsBuf);
      for (int i = 0; i < layer.iNalCount; ++i) {
        std::string_view nal(at, size_t(layer.pNalLengthInByte[i]));
        at += nal.size();
        const size_t code = nal.starts_with(std::string_view(kStartCode, 4)) ? 4 : 3;
        au.units.push_back({nal[code] & 0x1f, std::string(nal.substr(code))});
        au.annexB.append(kStartCode, 4).append(nal.substr(code));
      }
    }
    out.push_back(std::move(au));
  }
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  return out;
}

// What a system encoder hands over for one access unit: the parameter sets in the format
// description, the picture's units each behind a 4-byte big-endian length.
struct Handed {
  std::vector<std::string> sets;
  std::string sample;
};
Handed handOver(const AccessUnit& au) {
  Handed h;
  for (const auto& u : au.units) {
    if (u.type == 7 || u.type == 8) {
      h.sets.push_back(u.bytes);
    } else {
      h.sample += be32(u.bytes.size()) + u.bytes;
    }
  }
  return h;
}

std::optional<std::string> convert(const Handed& h, bool key, int lengthSize = 4) {
  std::vector<std::string_view> sets(h.sets.begin(), h.sets.end());
  return annexBFromLengthPrefixed(sets, h.sample, key, lengthSize);
}

// Pictures a fresh decoder makes of a stream, given one access unit at a time; the luma of
// the last one in `lastLuma`.
int decode(const std::vector<std::string>& stream, std::vector<uint8_t>* lastLuma) {
  ISVCDecoder* dec = nullptr;
  EXPECT_EQ(WelsCreateDecoder(&dec), 0);
  SDecodingParam p{};
  p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  EXPECT_EQ(dec->Initialize(&p), 0);
  int pictures = 0;
  for (const auto& au : stream) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    dec->DecodeFrameNoDelay(reinterpret_cast<const unsigned char*>(au.data()), int(au.size()), planes, &info);
    if (info.iBufferStatus != 1) continue;
    ++pictures;
    const int stride = info.UsrData.sSystemBuffer.iStride[0];
    lastLuma->clear();
    for (int y = 0; y < kH; ++y) lastLuma->insert(lastLuma->end(), planes[0] + y * stride, planes[0] + y * stride + kW);
  }
  dec->Uninitialize();
  WelsDestroyDecoder(dec);
  return pictures;
}

TEST(AnnexBFromLengthPrefixed, RebuildsTheEncodersStreamWithParameterSetsBeforeKeyFrames) {
  const auto recorded = record();
  ASSERT_EQ(recorded.size(), 6u);
  ASSERT_TRUE(recorded[0].key);
  ASSERT_TRUE(recorded[3].key);
  ASSERT_FALSE(recorded[1].key);
  std::vector<std::string> stream;
  for (size_t i = 0; i < recorded.size(); ++i) {
    SCOPED_TRACE(i);
    const Handed h = handOver(recorded[i]);
    ASSERT_EQ(h.sets.size(), recorded[i].key ? 2u : 0u);
    // The description keeps its sets for delta frames too: they must not be repeated there.
    Handed withSets = h;
    if (!recorded[i].key) withSets.sets = handOver(recorded[0]).sets;
    auto au = convert(withSets, recorded[i].key);
    ASSERT_TRUE(au);
    EXPECT_EQ(*au, recorded[i].annexB);
    stream.push_back(*au);
  }
  std::vector<uint8_t> luma;
  EXPECT_EQ(decode(stream, &luma), 6);
  // A viewer that joins at the requested key frame decodes from there on.
  EXPECT_EQ(decode({stream.begin() + 3, stream.end()}, &luma), 3);
  const auto want = picture(5);
  double diff = 0;
  for (size_t i = 0; i < luma.size(); ++i) diff += std::abs(int(luma[i]) - int(want[i]));
  ASSERT_EQ(luma.size(), size_t(kW * kH));
  EXPECT_LT(diff / double(luma.size()), 6.0);
}

TEST(AnnexBFromLengthPrefixed, DropsMalformedSamples) {
  const std::string a(10, 'a'), b(20, 'b');
  const std::string two = be32(10) + a + be32(20) + b;
  ASSERT_EQ(two.size(), 38u);
  const std::vector<std::string> sets = {"\x67sps", "\x68pps"};
  EXPECT_EQ(convert({sets, two}, false),
            std::string(kStartCode, 4) + a + std::string(kStartCode, 4) + b);
  EXPECT_EQ(convert({sets, two}, true), std::string(kStartCode, 4) + "\x67sps" + std::string(kStartCode, 4) +
                                            "\x68pps" + std::string(kStartCode, 4) + a +
                                            std::string(kStartCode, 4) + b);
  struct Case {
    const char* name;
    Handed h;
    bool key;
    int lengthSize;
  };
  const Case kCases[] = {
      {"the last length runs past the end", {sets, be32(10) + a + be32(21) + b}, false, 4},
      {"bytes left after the last unit", {sets, two + std::string("\0\0", 2)}, false, 4},
      {"a length cut short", {sets, be32(10) + a + std::string("\0\0", 2)}, false, 4},
      {"an empty unit", {sets, be32(0) + be32(10) + a}, false, 4},
      {"an empty sample", {sets, ""}, false, 4},
      {"two-byte lengths", {sets, two}, false, 2},
      {"a key frame without parameter sets", {{}, two}, true, 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(convert(c.h, c.key, c.lengthSize), std::nullopt);
  }
}

}  // namespace
}  // namespace nativevideo
