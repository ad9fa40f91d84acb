#include "internal/platform/common/native_video.h"

namespace nativevideo {

std::optional<uint32_t> parseDisplayId(std::string_view id) {
  if (id.empty() || id.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v == 0 || v > UINT32_MAX) return std::nullopt;
  return uint32_t(v);
}

base::Result<CaptureTarget> chooseCaptureTarget(std::span<const Display> displays, uint32_t mainDisplayId,
                                                int maxWidth, uint32_t wantedId) {
  if (displays.empty()) return base::fail("нет доступных дисплеев");
  const Display* d = wantedId ? nullptr : &displays.front();
  for (const Display& candidate : displays) {
    if (candidate.id == (wantedId ? wantedId : mainDisplayId)) d = &candidate;
  }
  if (!d) return base::fail("дисплей " + std::to_string(wantedId) + " не найден");
  int64_t w = d->width, h = d->height;
  if (d->pixelWidth > 0 && d->pixelHeight > 0) w = d->pixelWidth, h = d->pixelHeight;
  if (w <= 0 || h <= 0) return base::fail("не удалось определить размер дисплея");
  if (maxWidth > 0 && maxWidth < w) {
    h = h * maxWidth / w;
    w = maxWidth;
  }
  w &= ~int64_t{1};
  h &= ~int64_t{1};
  // A tiny requested width must not reach the encoder, which would refuse it less clearly.
  if (w < 16 || h < 16) return base::fail("не удалось определить размер дисплея");
  return CaptureTarget{d->id, int(w), int(h)};
}

EncoderSettings encoderSettings(int fps, int bitrate) {
  EncoderSettings s;
  s.averageBitRate = bitrate;
  s.dataRateBytes = dataRateLimitBytes(bitrate);
  s.expectedFrameRate = fps;
  s.maxKeyFrameInterval = fps * 3600;
  s.maxKeyFrameIntervalSeconds = 3600;
  return s;
}

// The tag: the submission's number, shifted, with the lowest bit for "a key frame was asked for".
FrameControl::Submission FrameControl::submit(int64_t hostMicros) {
  Submission s;
  s.ptsMicros = lastPTS_ && hostMicros <= *lastPTS_ ? *lastPTS_ + kMinPTSStepMicros : hostMicros;
  lastPTS_ = s.ptsMicros;
  s.forceKey = std::exchange(forceKey_, false);
  s.tag = (++submitted_ << 1) | (s.forceKey ? 1 : 0);
  return s;
}

void FrameControl::requestKey() {
  keyRetries_ = 0;
  forceKey_ = true;
}

FrameControl::Followup FrameControl::followupFor(uint64_t tag, bool delivered, bool key) {
  if (tag & 1) return delivered && key ? Followup::kNone : Followup::kRetryKey;
  return delivered ? Followup::kNone : Followup::kRedo;
}

bool FrameControl::followupDue(Followup followup, uint64_t tag) {
  switch (followup) {
    case Followup::kRetryKey:
      if (keyRetries_ >= kMaxKeyRetries) return false;
      ++keyRetries_;
      forceKey_ = true;
      return true;
    case Followup::kRedo:
      return (tag >> 1) == submitted_;
    case Followup::kNone:
      break;
  }
  return false;
}

std::optional<std::string> annexBFromLengthPrefixed(std::span<const std::string_view> parameterSets,
                                                    std::string_view sample, bool key, int lengthSize) {
  static constexpr char kStartCode[] = {0, 0, 0, 1};
  if (lengthSize != 4 || (key && parameterSets.empty())) return std::nullopt;
  std::string out;
  size_t setBytes = 0;
  if (key) {
    for (auto set : parameterSets) setBytes += 4 + set.size();
  }
  out.reserve(setBytes + sample.size());
  if (key) {
    for (auto set : parameterSets) out.append(kStartCode, 4).append(set);
  }
  // Each unit: a 4-byte big-endian length, read byte by byte, then that many bytes.
  size_t pos = 0;
  while (pos < sample.size()) {
    if (sample.size() - pos < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(sample.data() + pos);
    const uint64_t length = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    pos += 4;
    if (length == 0 || length > sample.size() - pos) return std::nullopt;
    out.append(kStartCode, 4).append(sample.substr(pos, length));
    pos += length;
  }
  if (pos == 0) return std::nullopt;  // an empty sample holds no picture
  return out;
}

}  // namespace nativevideo
