// Child processes: one child in a process group of its own, its output read on the caller's
// thread, the whole group killed when a context ends, and nothing left behind (no zombie, no
// descriptor) when the object goes away.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/result.h"

namespace base {

struct ExitStatus {
  int code = 0;    // exit status (0-255) when the process exited by itself
  int signal = 0;  // the signal that ended it; 0 when it exited
  bool operator==(const ExitStatus&) const = default;
};

// How long run() keeps draining output after the group was killed: a descendant that left the
// group (setsid, job control) survives the kill and may hold the pipes open forever.
inline constexpr Duration kKillGrace = std::chrono::seconds(2);

class Process {
 public:
  // Called on the thread inside run(), with bytes exactly as the child wrote them.
  using Sink = std::function<void(std::string_view)>;

  Process() = default;
  // Kills the group and reaps the child if it was started and not yet reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (a path, no PATH search) with the given arguments, this process's
  // environment and working directory, in a new process group (the child's pid is the group
  // id), with standard input from /dev/null and standard output and error into pipes. Only
  // descriptors 0, 1 and 2 reach the child, and signal dispositions and mask are reset.
  // From here on the end of ctx kills the group at once, on the cancelling thread, so
  // whoever cancels has killed it when cancel returns (a start under way is waited for). An
  // ended ctx starts nothing and returns its error.
  Status start(const std::vector<std::string>& argv, const Ctx& ctx = Context::background());

  pid_t pid() const { return pid_; }

  // Copies standard output and error into the sinks until both are closed, then waits for the
  // child to exit, reaps it and returns how it ended. Once ctx has ended (and so the group has
  // been killed), output is drained for at most `grace` more, then the pipes are closed. Call
  // once, after a successful start().
  Result<ExitStatus> run(const Sink& out, const Sink& err, Duration grace = kKillGrace);

  // SIGKILL to the whole group. Safe from any thread; does nothing before start() and once the
  // child is reaped (its id may then belong to someone else).
  void killGroup();

 private:
  Status drain(const Sink& out, const Sink& err, Duration grace);
  void reap();

  pid_t pid_ = -1;        // written under mu_, before anyone else reads it
  UniqueFd out_, err_;    // read ends; closed once drained
  UniqueFd wake_;         // eventfd written when the context ends
  std::mutex mu_;         // orders killGroup() against starting and reaping
  bool reaped_ = false;   // guarded by mu_
  CancelCallback onEnd_;  // last: unregistered before the members it uses go
};

}  // namespace base
