// Child processes: one child in a process group of its own, its output read on the caller's
// thread, the whole group killed when a context ends, and nothing left behind (no zombie, no
// descriptor) when the object goes away. Also the detached start of a program that outlives us.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/fd.h"
#include "internal/base/mutex.h"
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

struct EnvVar {
  std::string name;
  std::optional<std::string> value = std::nullopt;  // none: the variable is removed (or left out)
};

// The child's environment. Names must be non-empty without "=" or NUL, values without NUL.
struct Environment {
  enum class Mode { inherit, inheritWith, exactly };
  Mode mode = Mode::inherit;
  std::vector<EnvVar> vars = {};

  // This process's environment as it is.
  static Environment inherit() { return {}; }
  // This process's environment with `changes` applied in order.
  static Environment inheritWith(std::vector<EnvVar> changes) { return {Mode::inheritWith, std::move(changes)}; }
  // These variables and nothing of ours.
  static Environment exactly(std::vector<EnvVar> vars) { return {Mode::exactly, std::move(vars)}; }
};

// What run() waits for before it returns.
enum class WaitFor {
  // Both output streams closed (and the input taken), then the exit.
  outputClosed,
  // The child's exit alone, whoever still holds its output: a tool that forks a server
  // keeping its descriptors (xclip's selection owner) must not hold us up. The output is then
  // what the child had written by its exit, handed to the sinks only after it; on Linux it
  // goes to memory files rather than pipes, so a server writing to it later neither keeps a
  // pipe of ours open nor dies of SIGPIPE once we are gone. Meant for tools that say little.
  exit,
};

struct StartOptions {
  // Written to the child's standard input, which is then closed (none: /dev/null). What the
  // child leaves unread when it exits or closes its input is dropped without an error.
  std::optional<std::string> input = std::nullopt;
  Environment env = {};
  // Standard error into standard output's stream (2>&1): run()'s `out` sink gets both, in the
  // order the child wrote them.
  bool mergeOutput = false;
  WaitFor wait = WaitFor::outputClosed;
};

class Process {
 public:
  // Called on the thread inside run(), with bytes exactly as the child wrote them.
  using Sink = std::function<void(std::string_view)>;

  Process() = default;
  // Kills the group and reaps the child if it was started and not yet reaped.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv[0] (a path, no PATH search) with the given arguments and this process's
  // working directory, in a new process group (the child's pid is the group id), with
  // standard input, environment and output as `options` say (by default: /dev/null, ours,
  // pipes). Only descriptors 0, 1 and 2 reach the child, and signal dispositions and mask
  // are reset.
  // From here on the end of ctx kills the group at once, on the cancelling thread, so
  // whoever cancels has killed it when cancel returns (a start under way is waited for). An
  // ended ctx starts nothing and returns its error.
  Status start(const std::vector<std::string>& argv, const Ctx& ctx = Context::background()) {
    return start(argv, StartOptions{}, ctx);
  }
  Status start(const std::vector<std::string>& argv, const StartOptions& options,
               const Ctx& ctx = Context::background());

  pid_t pid() const { return pid_; }

  // Feeds the input and copies standard output and error into the sinks until what
  // options.wait says, then waits for the child to exit, reaps it and returns how it ended.
  // Once ctx has ended (and so the group has been killed), this goes on for at most `grace`
  // more, then the pipes are closed. Call once, after a successful start().
  Result<ExitStatus> run(const Sink& out, const Sink& err, Duration grace = kKillGrace);

  // SIGKILL to the whole group. Safe from any thread; does nothing before start() and once the
  // child is reaped (its id may then belong to someone else).
  void killGroup();

 private:
  Status pump(const Sink& out, const Sink& err, Duration grace);
  bool feedInput();
  void collectLeftOutput(const Sink& out, const Sink& err);
  bool exited();
  void reap();

  pid_t pid_ = -1;              // written under mu_, before anyone else reads it
  WaitFor wait_ = WaitFor::outputClosed;
  bool ran_ = false;
  bool memoryOutput_ = false;   // out_ and err_ are memory files, read after the exit
  UniqueFd out_, err_;          // read ends; closed once drained (err_ none when merged)
  UniqueFd in_;                 // our end of the child's standard input, while input is left
  std::string input_;
  size_t sent_ = 0;
  UniqueFd exitFd_;             // readable once the child has exited (WaitFor::exit, Linux)
  WakeFd wake_;                 // woken when the context ends
  Mutex mu_;                    // orders killGroup() against starting and reaping
  bool reaped_ GUARDED_BY(mu_) = false;
  CancelCallback onEnd_;        // last: unregistered before the members it uses go
};

// Starts argv[0] (a path) in a session of its own that outlives us: standard streams on
// /dev/null, no other descriptor passed on, signal mask and dispositions reset, not waited
// for (it stays this process's child: whoever cares may reap it). Errors read
// "<argv[0]>: <reason>".
Status startDetached(const std::vector<std::string>& argv, const Environment& env = {});

}  // namespace base
