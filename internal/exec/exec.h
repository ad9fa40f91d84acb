// Shell commands from the operator ("exec"): /bin/sh -c in a process group of its own, a time
// limit, output capped per stream, the whole group killed when the command's context ends,
// and the outcome turned into the answer. (What the feed and the audit log show of a command
// is masked with base::redactCmdSecrets.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/capped_buffer.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/result.h"
#include "internal/proto/msg.h"

namespace agent {

inline constexpr size_t kExecOutputCap = 4194304;    // bytes kept per stream
inline constexpr int64_t kExecDefaultTimeout = 120;  // seconds
inline constexpr int64_t kExecMaxTimeout = 3600;

// Keeps the first kExecOutputCap bytes written to it and drops the rest without notice, so a
// verbose command never blocks or fails on its output. Not thread-safe.
class capBuf {
 public:
  // Always takes the whole of p.
  size_t Write(std::string_view p) { return buf_.append(p); }
  size_t Len() const { return buf_.size(); }
  std::string_view Bytes() const { return buf_.view(); }
  std::string String() && { return std::move(buf_).take(); }

 private:
  base::CappedBuffer buf_{kExecOutputCap};
};

// The time limit in seconds for the message's `timeout`: 0 or negative → 120, above 3600 → 3600.
int64_t execTimeLimit(int64_t timeout);

// /bin/sh -c cmd, the command passed unchanged. base::Process starts it in a new group.
std::vector<std::string> shellCommand(std::string_view cmd);

// Starts argv and copies its output into the buffers until it has exited and its output is
// closed. When ctx ends (also before the start: then nothing is started), the group is killed
// and the output drained for at most `grace` more. The error is ctx's, a start or a read failure.
// `env` is the child's environment.
base::Result<base::ExitStatus> runCmdWithKill(const base::Ctx& ctx, const std::vector<std::string>& argv,
                                              capBuf& out, capBuf& err,
                                              base::Duration grace = base::kKillGrace,
                                              const base::Environment& env = {}, pid_t* group = nullptr);

struct ExecOptions {
  // The length of one second of the time limit; tests shrink it to reach a 3600 s limit.
  base::Duration second = std::chrono::seconds(1);
  base::Duration grace = base::kKillGrace;
  // Put into the environment of the shell, so that everything the command starts inherits it
  // (leftovers.h); none: the agent's environment as it is.
  std::optional<base::EnvVar> mark = std::nullopt;
  // Called once the shell has exited and been reaped, before the answer is made, with whether
  // the command was stopped (cancelled, locked out, out of time, access closed): then whatever
  // it left running is to be ended. `group` is the shell's process group, which the stop has
  // killed already (0 when nothing started).
  std::function<void(bool stopped, pid_t group)> finished = nullptr;
};

// Runs m.cmd under the command's context `cmdCtx` (cancel, control lock; none = never
// cancelled) and the access period's `sessionCtx` (closing access, quitting; none = never
// closed), and answers with stdOut, stdErr, exitCode and either ok or error. Blocks until the
// command is over. When either context ends, the command's process group has been killed by
// the time that cancel call returns.
proto::Msg runExec(const base::Ctx& cmdCtx, const base::Ctx& sessionCtx, const proto::Msg& m,
                   const ExecOptions& opts = {});

}  // namespace agent
