// The core's calls into the feature modules that are built beside it (relay stream, WebRTC,
// uploads, foreground watch, command dispatch). Until a module lands its calls do nothing,
// or answer as the real module does where its platform is missing; nothing fakes success.
#include "internal/agent/agent.h"
#include "internal/base/text.h"

namespace agent {

proto::Msg Agent::Handle(const proto::Msg& m) {
  proto::Msg r;
  r.error = "неизвестная команда " + base::quote(m.type);
  r.exitCode = -1;
  return r;
}

void Agent::cleanupPendingUploads() {}
void Agent::abortAllUploads() {}

}  // namespace agent
