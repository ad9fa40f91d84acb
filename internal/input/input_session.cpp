#include "internal/input/input_session.h"

#include <utility>

namespace agent {

InputSession::InputSession(proto::SessionEnv env, InputHandler inject, HeldInput& held, RemoteInputGate* gate)
    : env_(std::move(env)), inject_(std::move(inject)), held_(held), gate_(gate) {
  worker_.spawn([this] {
    while (auto in = pipeline_.next()) run(*in);
  });
}

InputSession::~InputSession() { close(); }

void InputSession::close() {
  pipeline_.close();
  closed_.store(true);  // after the close: a worker that stops typing finds the queue closed
  worker_.join();
}

void InputSession::enqueue(proto::Msg m, std::string peer) {
  std::string id = m.id;
  auto pushed = pipeline_.push({std::move(m), std::move(peer)});
  proto::Msg r;
  if (pushed.outcome == InputPipeline::Outcome::kCoalesced && pushed.replaced && !pushed.replaced->msg.id.empty()) {
    r.id = std::move(pushed.replaced->msg.id);  // superseded without running
    r.ok = true;
  } else if (pushed.outcome == InputPipeline::Outcome::kOverflow && !id.empty()) {
    r.id = std::move(id);
    r.error = "очередь ввода переполнена";
  } else {
    return;
  }
  r.type = "result";
  answers_.spawn([this, r = std::move(r)] { env_.send(r); });
}

void InputSession::run(const QueuedInput& in) {
  const proto::Msg& m = in.msg;
  proto::Msg r;
  if (env_.peerBlocked(in.peer)) {
    r.error = "CONTROL_LOCKED";
  } else if (std::string why = env_.refusal(m); !why.empty()) {
    r.error = std::move(why);
  } else if (!env_.inputEnabled()) {
    r.error = "клиент не разрешил управление мышью и клавиатурой";
    r.exitCode = -1;
  } else if (auto refusal = gate_ ? gate_->admit(m) : std::nullopt) {
    r.error = std::move(refusal->text);  // exitCode 0: nothing failed, the user comes first
    if (refusal->firstOfSpell) env_.audit("Ввод специалиста приостановлен: " + r.error);
  } else if (auto st = inject_(m, [&] { return interrupted(in); }); !st) {
    r.error = st.error().text();
    r.exitCode = -1;
  } else {
    r.ok = true;
    held_.record(m);  // a held key is let go of like a button, so it cannot stay down
  }
  if (m.id.empty()) return;
  r.id = m.id;
  r.type = "result";
  env_.send(r);
}

bool InputSession::interrupted(const QueuedInput& in) const {
  return !env_.inputEnabled() || !env_.refusal(in.msg).empty() || env_.peerBlocked(in.peer) || closed_.load();
}

}  // namespace agent
