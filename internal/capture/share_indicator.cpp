#include "internal/capture/share_indicator.h"

namespace agent {

ShareIndicator::ShareIndicator(std::function<bool()> watched, std::function<void(bool)> changed,
                               ShareIndicatorOps ops, const base::Clock& clock)
    : watched_(std::move(watched)), changed_(std::move(changed)), ops_(std::move(ops)), clock_(clock) {
  task_.spawn([this] { run(); });
}

ShareIndicator::~ShareIndicator() { stop(); }

void ShareIndicator::stop() {
  stopping_.store(true);
  wake_.notify();
  task_.join();
}

void ShareIndicator::poke() {
  if (!shown_.load()) wake_.notify();
}

void ShareIndicator::run() {
  bool shown = false;
  while (!stopping_.load()) {
    const bool now = watched_();
    if (now) ops_.show();
    if (now != shown) {
      if (!now) ops_.hide();
      shown = now;
      shown_.store(now);
      changed_(now);
    }
    wake_.waitFor(shown ? kShareIndicatorPoll : kShareIndicatorIdlePoll, clock_);
  }
  if (shown) {
    ops_.hide();
    changed_(false);
  }
}

}  // namespace agent
