// The core's calls into the feature modules that are built beside it (relay stream, WebRTC,
// uploads, foreground watch, command dispatch). Until a module lands its calls do nothing,
// or answer as the real module does where its platform is missing; nothing fakes success.
#include "internal/agent/agent.h"
#include "internal/base/text.h"

namespace agent {

}  // namespace agent
