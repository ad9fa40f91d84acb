// Control lock (one operator may hold exclusive control) and the registry of cancellable work.
#include "internal/agent/control.h"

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

// ---- ControlLock

bool ControlLock::blocks(std::string_view peer) const {
  base::ReaderLock g(mu_);
  if (!locked_) return false;
  if (peer.empty()) return true;  // while locked, work of an unknown peer is refused
  return !allowed_.contains(std::string(peer));
}

std::optional<std::set<std::string>> ControlLock::apply(const proto::Msg& m) {
  base::WriterLock g(mu_);
  if (m.epoch != 0 && m.epoch < epoch_) return std::nullopt;  // stale
  epoch_ = m.epoch;
  locked_ = m.locked;
  allowed_.clear();
  if (m.locked) {
    for (const auto& p : m.allowPeers) {
      if (!p.empty()) allowed_.insert(p);
    }
  }
  return allowed_;
}

void ControlLock::reset() {
  base::WriterLock g(mu_);
  locked_ = false;
  allowed_.clear();
  epoch_ = 0;
}

// ---- CancelRegistry

uint64_t CancelRegistry::add(const std::string& id, base::CancelFunc cancel) {
  if (id.empty() || !cancel) return 0;
  base::MutexLock g(mu_);
  const uint64_t token = nextToken_++;
  entries_[id] = Entry{token, std::move(cancel)};
  return token;
}

void CancelRegistry::remove(const std::string& id, uint64_t token) {
  if (id.empty()) return;
  base::CancelFunc dropped;  // destroyed outside the lock
  base::MutexLock g(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end() && it->second.token == token) {
    dropped = std::move(it->second.cancel);
    entries_.erase(it);
  }
}

bool CancelRegistry::holds(const std::string& id, uint64_t token) {
  base::MutexLock g(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.token == token;
}

size_t CancelRegistry::cancelIf(const std::function<bool(const std::string& id)>& select) {
  std::vector<base::CancelFunc> picked;
  {
    base::MutexLock g(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (select(it->first)) {
        picked.push_back(std::move(it->second.cancel));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& cancel : picked) cancel();
  return picked.size();
}

// ---- the agent's side

bool Agent::peerBlocked(std::string_view peer) const { return control_.blocks(peer); }

void Agent::handleControlLock(const proto::Msg& m) {
  const auto allowed = control_.apply(m);
  if (!allowed) return;
  setControlHolder(m);
  const std::string holder = base::sanitizeLine(m.holderName);
  std::string shownHolder;
  {
    base::MutexLock g(mu_);
    shownHolder = shown_.ControlHolder;
  }
  // Told when control changes hands, not on every epoch; the next input is told anew.
  if (auto line = controlNotice_.change(m.locked, shownHolder)) {
    inputSpell_.reset();
    AddFeedDetailed(std::move(*line), fmt::format("control_lock: locked={} epoch={}", m.locked, m.epoch));
  }
  if (!m.locked) {
    Audit("control_lock: locked=false epoch={} holder={}", m.epoch, holder);
    return;
  }
  const size_t cancelled =
      cancels_.cancelIf([&](const std::string& id) { return !allowed->contains(extractPeerPrefix(id, {})); });
  releaseHeldInput();
  releaseAllModifiers();
  Audit("control_lock: locked=true epoch={} holder={} reason={} cancelledExecs={}", m.epoch, holder,
        base::sanitizeLine(m.reason), cancelled);
}

void Agent::resetControlLock() {
  control_.reset();
  controlNotice_.reset();
  setControlHolder({});
}

uint64_t Agent::registerExecCancel(const std::string& id, base::CancelFunc cancel) {
  return cancels_.add(id, std::move(cancel));
}

void Agent::unregisterExecCancel(const std::string& id, uint64_t token) { cancels_.remove(id, token); }

void Agent::cancelAllExecs() {
  cancels_.cancelIf([](const std::string&) { return true; });
}

void Agent::handleCancel(const proto::Msg& m) {
  size_t cancelled = 0;
  std::vector<std::string> dropped;
  // A Desktop upload is a run of chunks, not one command: a cancel naming its path, or one of
  // all the sender's work, deletes its part file.
  if (!m.path.empty()) {
    dropped = uploads_.drop(m.peerId, m.path);
  } else if (!m.targetId.empty()) {
    cancelled = cancels_.cancelIf([&](const std::string& id) { return id == m.targetId; });
  } else if (!m.peerId.empty()) {
    const std::string prefix = m.peerId + ":";
    cancelled = cancels_.cancelIf([&](const std::string& id) { return id.starts_with(prefix); });
    dropped = uploads_.drop(m.peerId, {});
  }
  if (cancelled > 0) {
    Audit("cancel: target={} peer={} cancelled={}", base::quote(m.targetId), base::quote(m.peerId), cancelled);
  }
  tellUploadsDropped(dropped);
}

void Agent::tellUploadsDropped(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    tellOutcome(Work::kDesktopUpload, base::boundText(name), transfer::fail(transfer::kUploadInterrupted));
  }
}

}  // namespace agent
