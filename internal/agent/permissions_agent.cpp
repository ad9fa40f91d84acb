// The agent's side of the user's permissions: switching them, stopping what a switch covers,
// telling the relay, and who holds control for the window.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/text.h"

namespace agent {

Permissions Agent::permissions() const {
  base::MutexLock g(mu_);
  return permissions_;
}

void Agent::SetPermission(Permission p, bool allowed) {
  Permissions now;
  std::shared_ptr<ws::Conn> conn;
  {
    base::MutexLock g(mu_);
    if (permissions_.allows(p) == allowed) return;
    permissions_.set(p, allowed);
    now = permissions_;
    conn = conn_;
  }
  // Stopped before it is told: the feed line never precedes the effect.
  std::vector<std::string> dropped;  // Desktop uploads, told after the switch's own line
  const size_t stopped = allowed ? 0 : stopWorkOf(p, dropped);
  std::string detail = fmt::format("permissions: {}={}", permissionKey(p), allowed);
  if (stopped + dropped.size() > 0) detail += fmt::format(", остановлено: {}", stopped + dropped.size());
  AddFeedDetailed(permissionChangeLine(p, allowed), std::move(detail));
  tellUploadsDropped(dropped);
  if (conn) sendPermissions(*conn);
}

size_t Agent::stopWorkOf(Permission p, std::vector<std::string>& droppedUploads) {
  switch (p) {
    case Permission::kScreen:
      stopStream();
      webrtc_.stopAll();
      return 0;
    case Permission::kControl:
      // Queued input is refused when its turn comes, typing stops between characters.
      releaseHeldInput();
      releaseAllModifiers();
      return 0;
    case Permission::kFiles:
      // A Desktop chunk in flight answers "interrupted"; downloads are refused chunk by chunk.
      droppedUploads = uploads_.dropAll();
      return permissionWork_.cancel(p);
    case Permission::kExec:
      return permissionWork_.cancel(p);
    case Permission::kClipboard:
      return 0;  // a paste under way stops between its steps
  }
  return 0;
}

void Agent::sendPermissions(ws::Conn& conn) {
  // Two senders may race (a change and a hello): whoever writes last looks again, so the last
  // message on the wire always carries the current set. No lock is held while writing.
  Permissions sent = permissions();
  for (;;) {
    if (!writeWSJSON(conn, permissionsMessage(sent))) return;
    const Permissions now = permissions();
    if (now == sent) return;
    sent = now;
  }
}

proto::Msg Agent::underPermission(Permission p, const base::Ctx& ctx,
                                  const std::function<proto::Msg(const base::Ctx&)>& work) {
  auto [child, cancel] = base::Context::withCancel(ctx ? ctx : base::Context::background());
  // Registered before the test: a switch turned off between the two is seen by one of them.
  const uint64_t token = permissionWork_.add(p, cancel);
  proto::Msg r;
  if (!permissions().allows(p)) {
    r = refusalAnswer(std::string(permissionRefusal(p)));
  } else {
    r = work(child);
    // Only the switch cancels the child alone; the command's own stops end ctx too.
    if (child->done() && !(ctx && ctx->done())) {
      r.ok = false;
      r.error = std::string(permissionRefusal(p));
      r.exitCode = 0;
    }
  }
  permissionWork_.remove(token);
  cancel();
  return r;
}

void Agent::setControlHolder(const proto::Msg& lock) {
  std::string holder;
  set([&]() REQUIRES(mu_) {
    if (lock.locked) {
      holder = base::sanitizeLine(base::trimSpace(lock.holderName));
      if (holder.empty()) {
        for (const auto& peer : lock.allowPeers) {
          auto it = operators_.find(peer);
          if (it == operators_.end()) continue;
          if (!holder.empty()) holder += ", ";
          holder += it->second.name.empty() ? peer : it->second.name;
        }
      }
    }
    shown_.ControlHolder = holder;
  });
}

}  // namespace agent
