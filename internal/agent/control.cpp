// Control lock (one operator may hold exclusive control) and the registry of cancellable work.
#include "internal/agent/agent.h"
#include "internal/base/text.h"

namespace agent {

std::string extractPeerPrefix(std::string_view id, std::string_view peer) {
  if (!peer.empty()) return std::string(peer);
  auto colon = id.find(':');
  if (colon == std::string_view::npos || colon < 2 || id[0] != 'p') return {};
  for (size_t i = 1; i < colon; ++i) {
    if (id[i] < '0' || id[i] > '9') return {};
  }
  return std::string(id.substr(0, colon));
}

bool Agent::peerBlocked(std::string_view peer) const {
  std::shared_lock g(lockMu_);
  if (!controlLocked_) return false;
  if (peer.empty()) return true;  // while locked, work of an unknown peer is refused
  return !allowedPeers_.contains(std::string(peer));
}

void Agent::handleControlLock(const proto::Msg& m) {
  std::set<std::string> allowed;
  {
    std::unique_lock g(lockMu_);
    if (m.epoch != 0 && m.epoch < lockEpoch_) return;  // stale
    lockEpoch_ = m.epoch;
    controlLocked_ = m.locked;
    allowedPeers_.clear();
    if (m.locked) {
      for (const auto& p : m.allowPeers) {
        if (!p.empty()) allowedPeers_.insert(p);
      }
      allowed = allowedPeers_;
    }
  }
  const std::string holder = base::sanitizeLine(m.holderName);
  if (!m.locked) {
    Audit("control_lock: locked=false epoch={} holder={}", m.epoch, holder);
    return;
  }
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard g(execMu_);
    for (auto it = execCancels_.begin(); it != execCancels_.end();) {
      if (!allowed.contains(extractPeerPrefix(it->first, {}))) {
        cancels.push_back(std::move(it->second.cancel));
        it = execCancels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : cancels) c();
  releaseHeldInput();
  releaseAllModifiers();
  Audit("control_lock: locked=true epoch={} holder={} reason={} cancelledExecs={}", m.epoch, holder,
        base::sanitizeLine(m.reason), cancels.size());
}

void Agent::resetControlLock() {
  std::unique_lock g(lockMu_);
  controlLocked_ = false;
  allowedPeers_.clear();
  lockEpoch_ = 0;
}

uint64_t Agent::registerExecCancel(const std::string& id, base::CancelFunc cancel) {
  if (id.empty() || !cancel) return 0;
  std::lock_guard g(execMu_);
  uint64_t token = nextExecToken_++;
  execCancels_[id] = ExecEntry{token, std::move(cancel)};
  return token;
}

void Agent::unregisterExecCancel(const std::string& id, uint64_t token) {
  if (id.empty()) return;
  base::CancelFunc dropped;  // destroyed outside the lock
  std::lock_guard g(execMu_);
  auto it = execCancels_.find(id);
  if (it != execCancels_.end() && it->second.token == token) {
    dropped = std::move(it->second.cancel);
    execCancels_.erase(it);
  }
}

void Agent::cancelAllExecs() {
  std::map<std::string, ExecEntry> all;
  {
    std::lock_guard g(execMu_);
    all.swap(execCancels_);
  }
  for (auto& [id, e] : all) e.cancel();
}

void Agent::handleCancel(const proto::Msg& m) {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard g(execMu_);
    if (!m.targetId.empty()) {
      if (auto it = execCancels_.find(m.targetId); it != execCancels_.end()) {
        cancels.push_back(std::move(it->second.cancel));
        execCancels_.erase(it);
      }
    } else if (!m.peerId.empty()) {
      const std::string prefix = m.peerId + ":";
      for (auto it = execCancels_.begin(); it != execCancels_.end();) {
        if (it->first.starts_with(prefix)) {
          cancels.push_back(std::move(it->second.cancel));
          it = execCancels_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (auto& c : cancels) c();
  if (!cancels.empty()) {
    Audit("cancel: target={} peer={} cancelled={}", base::quote(m.targetId), base::quote(m.peerId), cancels.size());
  }
}

}  // namespace agent
