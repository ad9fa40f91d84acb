// Substitute streams for tests of the registry and of what drives it: every start is
// recorded with its offer and options, and hands back a stream that only counts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/webrtc/registry.h"

namespace webrtcstream::testing {

class FakeStream final : public Stream {
 public:
  base::Status AddICE(const std::string& c) override {
    std::lock_guard g(mu);
    candidates.push_back(c);
    return {};
  }
  void Close() override { closes++; }
  void ForceKeyframe() override {}
  bool isClosed() const override { return closes > 0; }

  std::vector<std::string> received() {
    std::lock_guard g(mu);
    return candidates;
  }

  std::mutex mu;
  std::vector<std::string> candidates;  // guarded by mu
  std::atomic<int> closes{0};
};

// Records every start: the offer, the options, and the stream handed back.
struct FakeStreams {
  struct Started {
    std::string sdp;
    Options options;
    std::shared_ptr<FakeStream> stream;
  };
  std::mutex mu;
  std::vector<Started> started;  // guarded by mu
  std::function<void()> during;  // runs inside the start (negotiation under way); set before
  std::string fail;              // set before: the start fails with this text

  StartFunc func() {
    return [this](const std::string& sdp, Options o) -> base::Result<webrtcstream::Started> {
      if (during) during();
      if (!fail.empty()) return base::fail(fail);
      auto s = std::make_shared<FakeStream>();
      std::lock_guard g(mu);
      started.push_back({sdp, std::move(o), s});
      return webrtcstream::Started{s, "answer-for-" + sdp};
    };
  }
  Started at(size_t i) {
    std::lock_guard g(mu);
    return started.at(i);
  }
  size_t count() {
    std::lock_guard g(mu);
    return started.size();
  }
};

}  // namespace webrtcstream::testing
