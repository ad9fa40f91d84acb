// The remote input of one relay connection: the ordered queue and the worker that runs it. Each
// message is checked again when its turn comes (the control lock or the user's consent may
// have changed while it waited), injected, noted in the held input and, when it has an id,
// answered with a "result".
#pragma once

#include <atomic>
#include <string>

#include "internal/base/sync.h"
#include "internal/input/held_input.h"
#include "internal/input/input.h"
#include "internal/input/input_queue.h"
#include "internal/input/local_input.h"
#include "internal/proto/msg.h"
#include "internal/proto/session_env.h"

namespace agent {

class InputSession {
 public:
  // Of `env`: peerBlocked, inputEnabled, refusal and send (the connection's answers). `inject` runs one
  // message; `held` notes what stays pressed and must outlive the session, as must `gate`
  // (may be null), which has the last word on each message. Starts the worker.
  InputSession(proto::SessionEnv env, InputHandler inject, HeldInput& held, RemoteInputGate* gate = nullptr);
  // close(), then waits for answers still being sent.
  ~InputSession();
  InputSession(const InputSession&) = delete;
  InputSession& operator=(const InputSession&) = delete;

  // Queues one message of `peer` (checked against the lock when it runs); never blocks. A move
  // superseded while waiting and a repeated release are answered ok, input refused by a full
  // queue with an error (a release never is).
  void enqueue(proto::Msg m, std::string peer);
  // The connection has ended: typing and paste stop, waiting input is discarded unexecuted and
  // unanswered, and the worker is joined. Input queued afterwards is dropped.
  void close();

 private:
  void run(const QueuedInput& in);
  // Typing or pasting must stop: access closed, the user switched its permission off, the lock
  // excludes its peer, or the connection has ended. Asked between characters, on the worker.
  bool interrupted(const QueuedInput& in) const;

  const proto::SessionEnv env_;
  const InputHandler inject_;
  HeldInput& held_;
  RemoteInputGate* const gate_;
  InputPipeline pipeline_;
  std::atomic<bool> closed_{false};
  // Superseded moves and overflow are answered off the caller's thread (the read loop), so a
  // slow relay write cannot stall it; bounded, so a flood cannot exhaust threads.
  base::TaskGroup answers_{4};
  base::TaskGroup worker_;  // one task: the queue's reader. Last: joined first.
};

}  // namespace agent
