#include "internal/input/local_input.h"

#include <bit>
#include <cmath>
#include <memory>

#include "internal/base/text.h"
#include "internal/input/input.h"

namespace agent {
namespace {

// A point we moved to comes back rounded to a pixel, and clamped to the screen's last one.
constexpr double kEchoSlack = 1.5;
constexpr size_t kMaxMoves = 64;
// Key events the release of what remote input holds may send back (keys, then modifiers).
constexpr int kReleaseKeyEvents = 16;

bool finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

bool isPointerAction(const std::string& a) {
  return a == "click" || a == "mouse_click" || a == "dblclick" || a == "mouse_dblclick" ||
         a == "mouse_double_click" || a == "rightclick" || a == "right_click" || a == "mouse_right" ||
         a == "move" || a == "mouse_move" || a == "drag" || a == "mouse_drag" || a == "mouse_down" ||
         a == "mouse_up";
}
bool isScroll(const std::string& a) { return a == "scroll" || a == "mouse_scroll" || a == "wheel"; }
bool isTyping(const std::string& a) { return a == "type" || a == "key_text"; }
bool isPaste(const std::string& a) { return a == "paste" || a == "fill"; }
bool isKey(const std::string& a) { return a == "key" || a == "key_event"; }

size_t characters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) base::decodeRune(s, i);
  return n;
}

}  // namespace

void EchoFilter::moved(double x, double y, base::TimePoint at) {
  if (moves_.size() == kMaxMoves) moves_.pop_front();
  moves_.push_back({x, y, at});
}

void EchoFilter::keyed(int events, base::TimePoint at) {
  if (events > 0) keys_.push_back({events, at});
}

void EchoFilter::expire(base::TimePoint now) {
  while (!moves_.empty() && now - moves_.front().at > kEchoWindow) moves_.pop_front();
  while (!keys_.empty() && (keys_.front().left == 0 || now - keys_.front().at > kEchoWindow)) keys_.pop_front();
}

bool EchoFilter::isEcho(const LocalEvent& e, base::TimePoint now) {
  expire(now);
  if (e.kind == LocalEvent::Kind::kKey) {
    if (keys_.empty()) return false;
    --keys_.front().left;
    return true;
  }
  for (const auto& m : moves_) {
    if (std::abs(m.x - e.x) <= kEchoSlack && std::abs(m.y - e.y) <= kEchoSlack) return true;
  }
  return false;
}

ExpectedEcho expectedEcho(const proto::Msg& m, std::pair<double, double> displaySize) {
  ExpectedEcho e;
  const std::string& a = m.action;
  if (isPointerAction(a)) {
    if (finite(m.x, m.y)) e.point = resolveDarwinPoint(m.x, m.y, displaySize.first, displaySize.second);
  } else if (isKey(a)) {
    if (isIgnoredStandaloneModifier(m.key)) return e;
    const auto [name, mods] = parseKeyCombo(m.key, m.modifiers);
    // The key and each modifier it is held with, pressed and released.
    e.keyEvents = 2 * (1 + std::popcount(darwinModifierFlags(mods)));
  } else if (isTyping(a)) {
    const std::string_view text = m.text.empty() ? std::string_view(m.key) : std::string_view(m.text);
    e.keyEvents = static_cast<int>(std::min<size_t>(2 * characters(text), 1 << 20));
  } else if (isPaste(a)) {
    e.keyEvents = 8;  // select all and paste, each with its modifier
  }
  return e;
}

RemoteInputGateOps RemoteInputGateOps::native() {
  RemoteInputGateOps ops;
  ops.watch = [](std::function<void(const LocalEvent&)> onEvent) -> std::function<void()> {
    auto sink = std::make_shared<std::function<void(const LocalEvent&)>>(std::move(onEvent));
    const mm_local_input_fn fn = [](void* ctx, int32_t kind, double x, double y) {
      (*static_cast<std::function<void(const LocalEvent&)>*>(ctx))(
          {kind == MM_LOCAL_KEY ? LocalEvent::Kind::kKey : LocalEvent::Kind::kPointer, x, y});
    };
    if (!mm_local_input_start(fn, sink.get())) return [] {};
    // The sink lives until the watch has stopped calling it.
    return [sink] { mm_local_input_stop(sink.get()); };
  };
  return ops;
}

RemoteInputGate::RemoteInputGate(RemoteInputGateOps ops, std::function<void()> releaseHeld, const base::Clock& clock)
    : ops_(std::move(ops)), releaseHeld_(std::move(releaseHeld)), clock_(clock) {
  if (ops_.watch) stopWatch_ = ops_.watch([this](const LocalEvent& e) { onLocal(e); });
}

RemoteInputGate::~RemoteInputGate() {
  if (stopWatch_) stopWatch_();
  releases_.join();
}

void RemoteInputGate::onLocal(const LocalEvent& e) {
  bool started = false;
  {
    base::MutexLock g(mu_);
    const auto now = clock_.now();
    if (echoes_.isEcho(e, now)) return;
    started = !lastLocal_ || now - *lastLocal_ >= kLocalHoldOff;
    lastLocal_ = now;
    if (started) {
      ++spell_;
      echoes_.keyed(kReleaseKeyEvents, now);  // the releases below come back too
    }
  }
  // Off the watch's thread, which must not wait for injection.
  if (started && releaseHeld_) releases_.spawn(releaseHeld_);
}

std::optional<RemoteInputGate::Refusal> RemoteInputGate::admit(const proto::Msg& m) {
  {
    base::MutexLock g(mu_);
    if (lastLocal_ && clock_.now() - *lastLocal_ < kLocalHoldOff) {
      const bool first = refused_ != spell_;
      refused_ = spell_;
      return Refusal{kUserIsWorking, first};
    }
  }
  // Asked without the lock: these are round trips to the display.
  if (onSupportWindow(m)) return Refusal{kSupportWindowIsUsers, false};
  const ExpectedEcho e = expectedEcho(m, displaySize());
  base::MutexLock g(mu_);
  const auto now = clock_.now();
  if (e.point) echoes_.moved(e.point->first, e.point->second, now);
  echoes_.keyed(e.keyEvents, now);
  return std::nullopt;
}

std::pair<double, double> RemoteInputGate::displaySize() const {
  if (ops_.displaySize) return ops_.displaySize();
  double w = 0, h = 0;
  mm_main_display_logical_size(&w, &h);
  return {w, h};
}

std::pair<double, double> RemoteInputGate::pointer() const {
  if (ops_.pointerLocation) return ops_.pointerLocation();
  double x = 0, y = 0;
  mm_mouse_location(&x, &y);
  return {x, y};
}

bool RemoteInputGate::onSupportWindow(const proto::Msg& m) const {
  const std::string& a = m.action;
  // Moving over the window and letting go are harmless; a release must never be refused.
  if (a == "move" || a == "mouse_move" || a == "mouse_up") return false;
  if (isPointerAction(a) || isScroll(a)) {
    std::pair<double, double> p;
    if (!isScroll(a) && finite(m.x, m.y)) {
      const auto [w, h] = displaySize();
      p = resolveDarwinPoint(m.x, m.y, w, h);
    } else {
      p = pointer();  // a scroll, or a gesture where the pointer is
    }
    return ops_.windowAt && ops_.windowAt(p.first, p.second);
  }
  if (isKey(a) && m.down == false) return false;
  if (isKey(a) || isTyping(a) || isPaste(a)) return ops_.windowFocused && ops_.windowFocused();
  return false;
}

}  // namespace agent
