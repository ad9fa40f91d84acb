// The agent's side of remote input: a connection's input session with what it needs from the
// core, the entry WebRTC's data channel uses, and letting go of what input holds pressed.
#include "internal/agent/agent.h"
#include "internal/base/text.h"
#include "internal/input/input_session.h"

namespace agent {

std::shared_ptr<InputSession> Agent::openInputSession(const std::shared_ptr<ws::Conn>& conn) {
  proto::SessionEnv env = sessionEnv();
  // Answers go back on the connection the input came from; a failed write shows up as a read
  // error of the session loop.
  env.send = [this, conn](const proto::Msg& m) { (void)writeWSJSON(*conn, m); };
  // What reaches the screen is told: the first input of a spell, and every paste (it replaces
  // the user's clipboard). Only input that passed every check gets here.
  inputSpell_.reset();
  InputHandler inject = [this](const proto::Msg& m, const InputStop& stop) {
    // Nothing reaches the screen that the log does not hold, except a release: what it lets
    // go of would stay down. The next input tries the spell's line again.
    if (inputSpell_.begins(timings_.clock->now()) &&
        !feedLine(kRemoteInputLine, "input: " + base::boundText(m.action), true)) {
      inputSpell_.reset();
      if (!releasesHeld(m)) return base::Status(base::fail(kAuditUnavailable));
    }
    base::Status st = ops_.handleInput(m, stop);
    if (st && (m.action == "paste" || m.action == "fill")) AddFeedDetailed(kPasteLine, "input: " + m.action);
    return st;
  };
  auto input = std::make_shared<InputSession>(std::move(env), std::move(inject), heldInput_, &inputGate_);
  base::MutexLock g(mu_);
  input_ = input;
  return input;
}

void Agent::closeInputSession(const std::shared_ptr<InputSession>& input) {
  {
    base::MutexLock g(mu_);
    if (input_ == input) input_.reset();
  }
  input->close();
}

void Agent::dispatchInput(proto::Msg m, std::string peer) {
  m.display = viewedDisplay(peer);  // where the data channel's stream comes from
  std::shared_ptr<InputSession> input;
  bool connected;
  {
    base::MutexLock g(mu_);
    input = input_;
    connected = conn_ != nullptr;
  }
  if (input && connected) input->enqueue(std::move(m), std::move(peer));
}

void Agent::releaseHeldInput() { heldInput_.releaseHeldInput(); }

void Agent::releaseAllModifiers() { ops_.releaseAllModifiers(); }

}  // namespace agent
