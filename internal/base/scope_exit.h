// Runs a cleanup when the scope ends, however it ends, unless released first.
#pragma once

#include <utility>

namespace base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The cleanup is no longer wanted (someone else owns what it would undo).
  void release() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace base
