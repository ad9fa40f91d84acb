// What a feature module needs from the agent core, as function values: the feed and the audit
// log, the user's consent, the control lock, the access period's context and the relay
// connection. Features get one of these instead of the Agent, so they build and are tested
// without it. Every function may be called from any thread, never with a lock of the caller
// held; the defaults refuse (no consent, every peer blocked) or drop.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/proto/msg.h"

namespace proto {

// The answer to work the audit log must record when its line could not be written.
inline constexpr const char* kAuditUnavailable = "журнал аудита недоступен: действие отклонено";

struct SessionEnv {
  // A feed line (text shown, detail for the detailed view); also written to the audit log.
  std::function<void(std::string text, std::string detail)> feed = [](std::string, std::string) {};
  // One audit line, without its time stamp; whether it reached the log. Work whose line did not
  // is refused (kAuditUnavailable) or, for the screen, shows nothing until the log works again.
  std::function<bool(std::string line)> audit = [](std::string) { return false; };
  // Whether the control lock refuses work of this operator now.
  std::function<bool(std::string_view peer)> peerBlocked = [](std::string_view) { return true; };
  // The user's consent: screen viewing, remote mouse and keyboard.
  std::function<bool()> screenEnabled = [] { return false; };
  std::function<bool()> inputEnabled = [] { return false; };
  // Why the user's own switches refuse this message now (answered with exitCode 0); empty when
  // they allow it.
  std::function<std::string(const Msg&)> refusal = [](const Msg&) { return std::string(); };
  // The current access period's context: it ends when the user closes access.
  std::function<base::Ctx()> sessionCtx = [] { return base::Context::background(); };
  // Sends one message on the current relay connection; dropped when there is none.
  std::function<void(const Msg&)> send = [](const Msg&) {};
  const base::Clock* clock = &base::Clock::system();
};

}  // namespace proto
