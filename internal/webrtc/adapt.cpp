#include "internal/webrtc/adapt.h"

#include <algorithm>

namespace webrtcstream {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kEstimateFloorWithoutLoss = 1'200'000;
constexpr int kMaxEstimateStep = 250'000;
constexpr int kDeadBandBelow = 100'000;
constexpr int kDeadBandAbove = 200'000;
constexpr auto kKeySpacing = milliseconds(500);
constexpr auto kPLIWindow = seconds(5);
constexpr size_t kPLICount = 3;
constexpr auto kDecreaseSpacing = milliseconds(1500);
constexpr auto kReportIncreaseSpacing = seconds(3);
constexpr auto kNoIncreaseAfterPLI = seconds(4);
constexpr auto kEstimateIncreaseSpacing = seconds(2);
constexpr auto kEstimateCooldown = seconds(10);
constexpr auto kRecentLoss = seconds(10);
constexpr auto kSentWindow = seconds(3);
constexpr int kMarkLoss = 8, kDecreaseLoss = 13, kIncreaseLoss = 2;  // in 256ths
constexpr size_t kQuietSamples = 6;
constexpr int64_t kQuietBytes = 120'000;

// At least d since t, where "never" is long enough.
bool atLeast(const std::optional<base::TimePoint>& t, base::Duration d, base::TimePoint now) {
  return !t || now - *t >= d;
}
}  // namespace

bool Adaptation::keyframeAllowed(bool force, TimePoint now) {
  if (force) return true;
  if (lastKey_ && now - *lastKey_ <= kKeySpacing) return false;
  lastKey_ = now;
  return true;
}

std::optional<int> Adaptation::decrease(TimePoint now) {
  if (!atLeast(lastAdapt_, kDecreaseSpacing, now) || cur_ <= kMinBitrate) return std::nullopt;
  cur_ = std::max(kMinBitrate, int(int64_t(cur_) * 3 / 4));
  lastAdapt_ = now;
  return cur_;
}

std::optional<int> Adaptation::onPLI(TimePoint now) {
  lastPLI_ = now;
  while (!pliTimes_.empty() && pliTimes_.front() <= now - kPLIWindow) pliTimes_.pop_front();
  pliTimes_.push_back(now);
  if (pliTimes_.size() < kPLICount) return std::nullopt;
  return decrease(now);
}

std::optional<int> Adaptation::onReceiverReport(int fractionLost, TimePoint now) {
  if (fractionLost >= kMarkLoss) lastLoss_ = now;
  if (fractionLost >= kDecreaseLoss) return decrease(now);
  if (fractionLost > kIncreaseLoss) return std::nullopt;
  if (!atLeast(lastAdapt_, kReportIncreaseSpacing, now) || !atLeast(lastPLI_, kNoIncreaseAfterPLI, now) ||
      (rembCooldownUntil_ && now < *rembCooldownUntil_) || cur_ >= max_) {
    return std::nullopt;
  }
  cur_ = std::min(max_, cur_ + std::max(150'000, cur_ / 7));
  lastAdapt_ = now;
  return cur_;
}

std::optional<int> Adaptation::onREMB(double bitsPerSecond, TimePoint now) {
  // Clamped while still floating point: an estimate may be far beyond any integer type.
  if (!(bitsPerSecond > 0)) return std::nullopt;
  int e = int(std::clamp(bitsPerSecond, double(kMinBitrate), double(kMaxBitrate)));
  if (e < cur_ - kDeadBandBelow) {
    if (quiet(now)) return std::nullopt;  // a still screen says nothing about the link
    if (!lastLoss_ || now - *lastLoss_ > kRecentLoss) e = std::max(e, kEstimateFloorWithoutLoss);
    if (e >= cur_ - kDeadBandBelow) return std::nullopt;
    cur_ = e;
    lastAdapt_ = now;
    rembCooldownUntil_ = now + kEstimateCooldown;
    return cur_;
  }
  if (e > cur_ + kDeadBandAbove && atLeast(lastAdapt_, kEstimateIncreaseSpacing, now) &&
      !(rembCooldownUntil_ && now < *rembCooldownUntil_)) {
    cur_ = std::min(e, cur_ + kMaxEstimateStep);
    lastAdapt_ = now;
    return cur_;
  }
  return std::nullopt;
}

void Adaptation::dropOldSamples(TimePoint now) {
  while (!sentWindow_.empty() && sentWindow_.front().at <= now - kSentWindow) sentWindow_.pop_front();
}

bool Adaptation::quiet(TimePoint now) {
  dropOldSamples(now);
  int64_t bytes = 0;
  for (const auto& s : sentWindow_) bytes += s.bytes;
  return sentWindow_.size() < kQuietSamples || bytes < kQuietBytes;
}

void Adaptation::recordSent(int64_t bytes, TimePoint now) {
  dropOldSamples(now);
  sentWindow_.push_back({now, bytes});
}

}  // namespace webrtcstream
