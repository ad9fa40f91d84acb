#include "internal/platform/linux/change_ledger.h"

#include <algorithm>

namespace platform {

namespace {

constexpr uint32_t kSequenceBits = 24;
constexpr uint32_t kSequenceMask = (1u << kSequenceBits) - 1;

Box unite(const Box& a, const Box& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

uint32_t ChangeLedger::openReader() {
  for (uint32_t r = 1; r <= kMaxReader; ++r) {
    if (readers_.try_emplace(r).second) return r;
  }
  return 0;
}

void ChangeLedger::closeReader(uint32_t reader) {
  if (reader != 0) readers_.erase(reader);
}

void ChangeLedger::report(std::optional<Box> drawn) {
  last_ = drawn;
  for (auto& [id, r] : readers_) {
    if (r.drawn) r.drawn = drawn ? std::optional(unite(*r.drawn, *drawn)) : std::nullopt;
  }
}

void ChangeLedger::forget() {
  last_.reset();
  for (auto& [id, r] : readers_) r.drawn.reset();
}

bool ChangeLedger::mayHaveChanged(uint32_t reader) const {
  auto it = readers_.find(reader);
  return it == readers_.end() || !it->second.drawn || !it->second.drawn->empty();
}

uint32_t ChangeLedger::took(uint32_t reader, int w, int h, bool scaled, std::optional<Box>& changed) {
  Reader& r = readers_[reader];
  changed = !scaled && r.w == w && r.h == h ? r.drawn : std::nullopt;
  // A scaled picture's pixels mix their neighbours: no box holds against it.
  r.drawn = scaled ? std::nullopt : last_;
  r.w = w;
  r.h = h;
  r.sequence = (r.sequence + 1) & kSequenceMask;
  if (r.sequence == 0) r.sequence = 1;
  return reader << kSequenceBits | r.sequence;
}

void ChangeLedger::missed(uint32_t reader) {
  auto it = readers_.find(reader);
  if (it != readers_.end()) it->second.drawn.reset();
}

}  // namespace platform
