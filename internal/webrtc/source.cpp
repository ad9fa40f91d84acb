// The managed side of the native source: the sink registry, the callbacks native code makes,
// and the Source wrapping one native capture object.
#include "internal/webrtc/source.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "internal/base/mutex.h"
#include "internal/platform/api/video_source.h"

namespace webrtcstream {

SourceConfig SourceConfig::withDefaults() const {
  SourceConfig c = *this;
  if (c.FPS <= 0) c.FPS = 30;
  c.FPS = std::clamp(c.FPS, 5, 60);
  if (c.MaxWidth <= 0) c.MaxWidth = 1920;
  if (c.Bitrate <= 0) c.Bitrate = c.MaxWidth <= 1280 ? 1'400'000 : 1'800'000;
  c.Bitrate = std::clamp(c.Bitrate, kMinBitrate, kMaxBitrate);
  return c;
}

// ---- sink registry

namespace {

struct Registry {
  base::Mutex mu;
  std::map<uint64_t, std::shared_ptr<const FrameSink>> sinks GUARDED_BY(mu);
  uint64_t next GUARDED_BY(mu) = 1;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<const FrameSink> findSink(uint64_t handle) {
  auto& r = registry();
  base::MutexLock g(r.mu);
  auto it = r.sinks.find(handle);
  return it == r.sinks.end() ? nullptr : it->second;
}

}  // namespace

uint64_t registerSink(FrameSink sink) {
  auto& r = registry();
  base::MutexLock g(r.mu);
  uint64_t h = r.next++;
  r.sinks.emplace(h, std::make_shared<const FrameSink>(std::move(sink)));
  return h;
}

void unregisterSink(uint64_t handle) {
  std::shared_ptr<const FrameSink> dropped;  // destroyed outside the lock
  auto& r = registry();
  base::MutexLock g(r.mu);
  auto it = r.sinks.find(handle);
  if (it == r.sinks.end()) return;
  dropped = std::move(it->second);
  r.sinks.erase(it);
}

}  // namespace webrtcstream

extern "C" void mmwsOnFrame(uint64_t handle, const void* data, int length, int isKey, int64_t ptsMicros) {
  auto sink = webrtcstream::findSink(handle);
  if (!sink || length < 0 || (length > 0 && !data)) return;
  webrtcstream::Frame f;
  f.Data.assign(static_cast<const char*>(data), static_cast<size_t>(length));
  f.PTS = std::chrono::microseconds(ptsMicros);
  f.Key = isKey != 0;
  (*sink)(std::move(f));
}

extern "C" void mmwsOnStop(uint64_t handle) {
  auto sink = webrtcstream::findSink(handle);
  if (!sink) return;
  webrtcstream::Frame f;
  f.Closed = true;
  (*sink)(std::move(f));
}

namespace webrtcstream {

NativeOps NativeOps::native() {
  return NativeOps{mmws_supported, mmws_capture_start, mmws_force_key, mmws_set_bitrate, mmws_stop,
                   mmws_capture_start_on};
}

namespace {

// One native capture object. mu_ serialises every call into it.
class NativeSource final : public Source, public BitrateSetter {
 public:
  NativeSource(NativeOps ops, void* p, uint64_t h) : ops_(std::move(ops)), p_(p), h_(h) {}
  ~NativeSource() override { Close(); }

  void Close() override {
    base::MutexLock g(mu_);
    if (!p_) return;
    ops_.stop(std::exchange(p_, nullptr));  // drains the encoder: no frame follows
    unregisterSink(h_);
  }
  void ForceKeyframe() override {
    base::MutexLock g(mu_);
    if (p_) ops_.forceKey(p_);
  }
  void SetBitrate(int bitsPerSecond) override {
    base::MutexLock g(mu_);
    if (p_ && bitsPerSecond > 0) ops_.setBitrate(p_, bitsPerSecond);
  }

 private:
  const NativeOps ops_;
  base::Mutex mu_;
  void* p_ GUARDED_BY(mu_);  // null once closed
  const uint64_t h_;
};

}  // namespace

bool Supported(const NativeOps& ops) { return ops.supported() != 0; }
bool Supported() { return Supported(NativeOps::native()); }

base::Result<SourcePtr> NewSource(const SourceConfig& config, FrameSink sink, const NativeOps& ops) {
  const SourceConfig c = config.withDefaults();
  const uint64_t h = registerSink(std::move(sink));
  char err[256] = {};
  void* p = c.Display.empty() || !ops.startOn
                ? ops.start(c.FPS, c.MaxWidth, c.Bitrate, h, err, sizeof err)
                : ops.startOn(c.Display.c_str(), c.FPS, c.MaxWidth, c.Bitrate, h, err, sizeof err);
  if (!p) {
    unregisterSink(h);
    return base::fail("webrtcstream: " + std::string(err, strnlen(err, sizeof err)));
  }
  return std::make_shared<NativeSource>(ops, p, h);
}

base::Result<SourcePtr> NewSource(const SourceConfig& config, FrameSink sink) {
  return NewSource(config, std::move(sink), NativeOps::native());
}

}  // namespace webrtcstream
