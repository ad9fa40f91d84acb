// The control lock (one operator may hold exclusive control) and the registry of running work
// that a cancel, a lock or the end of a connection stops. Each guards its own state; neither
// calls out while holding its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/proto/msg.h"

namespace agent {

class ControlLock {
 public:
  // While locked, work of a peer not allowed (or of no known peer) is refused.
  bool blocks(std::string_view peer) const EXCLUDES(mu_);
  // Applies a "control_lock" message. Nothing when it is stale (an older epoch than the one in
  // force); else the peers it allows, empty when it unlocks.
  std::optional<std::set<std::string>> apply(const proto::Msg& m) EXCLUDES(mu_);
  void reset() EXCLUDES(mu_);

 private:
  mutable base::SharedMutex mu_;
  bool locked_ GUARDED_BY(mu_) = false;
  std::set<std::string> allowed_ GUARDED_BY(mu_);
  uint64_t epoch_ GUARDED_BY(mu_) = 0;
};

class CancelRegistry {
 public:
  // Registers `cancel` under a command id; the token tells this registration apart from a
  // later one under the same id, so only its owner can remove it. 0 (nothing registered) for
  // an empty id or function.
  uint64_t add(const std::string& id, base::CancelFunc cancel) EXCLUDES(mu_);
  void remove(const std::string& id, uint64_t token) EXCLUDES(mu_);
  // Whether this registration is still in force: false once a cancel picked it (even while
  // that cancel is still stopping other work) or a later one took its id.
  bool holds(const std::string& id, uint64_t token) EXCLUDES(mu_);
  // Forgets what `select` picks by id, then cancels it outside the lock; how many.
  size_t cancelIf(const std::function<bool(const std::string& id)>& select) EXCLUDES(mu_);

 private:
  struct Entry {
    uint64_t token;
    base::CancelFunc cancel;
  };
  base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  uint64_t nextToken_ GUARDED_BY(mu_) = 1;
};

}  // namespace agent
