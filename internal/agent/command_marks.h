// The marks of the commands of this agent, by operator: what each command left running belongs
// to its operator until the command is stopped, the operator leaves, access closes or the agent
// ends; then it is killed (leftovers.h). Also the reaping of orphans handed to the agent, on a
// task of its own, so that none of them stays a zombie.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/sync.h"
#include "internal/exec/leftovers.h"

namespace agent {

class CommandMarks {
 public:
  // Called with how many processes a stop ended, when there were any, and why; from the thread
  // that stopped them, never with a lock of ours held.
  enum class Cause { commandStopped, operatorLeft, accessClosed, agentEnds };
  using Report = std::function<void(size_t ended, Cause cause)>;

  // Starts the reaping task (a look every `reapEvery`).
  CommandMarks(ProcessTreeOps ops, Report report, base::Duration reapEvery = std::chrono::seconds(1));
  // Ends what is left of every command, then stops the reaping task.
  ~CommandMarks();
  CommandMarks(const CommandMarks&) = delete;
  CommandMarks& operator=(const CommandMarks&) = delete;

  // A new mark for a command of `peer` that is about to start.
  std::string begin(std::string_view peer) EXCLUDES(mu_);
  // The command's own process has been reaped; when it was stopped, what it left is ended now.
  void finished(const std::string& mark, bool stopped, pid_t group = 0) EXCLUDES(mu_);
  // What the commands of `peer` left running, ended on the reaping task.
  void endPeer(std::string_view peer) EXCLUDES(mu_);
  // What every command left running, ended on the reaping task (closeAll) or at once (endAll).
  void closeAll(Cause cause) EXCLUDES(mu_);
  void endAll() EXCLUDES(mu_);
  // For tests: waits until the reaping task has done what was asked of it before this call.
  void settle() EXCLUDES(mu_);

 private:
  struct Request {
    std::set<std::string> marks;
    Cause cause;
  };
  // Kills the processes of `marks` (all of ours when empty and `all`), then reaps and reports.
  void endMarks(const std::set<std::string>& marks, Cause cause, pid_t killedGroup = 0);
  bool reapable(std::string_view mark) EXCLUDES(mu_);
  std::set<std::string> takeMarks(const std::function<bool(const std::string& peer)>& which) EXCLUDES(mu_);
  void queue(Request r) EXCLUDES(mu_);
  void reaper();

  const Report report_;
  const base::Duration reapEvery_;
  const std::string prefix_;  // this agent's part of every mark: another agent's are not ours
  LeftoverProcesses procs_;
  base::Mutex mu_;
  std::map<std::string, std::string> peerOf_ GUARDED_BY(mu_);  // mark → operator
  std::set<std::string> running_ GUARDED_BY(mu_);              // marks whose shell is not reaped yet
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::vector<Request> requests_ GUARDED_BY(mu_);
  uint64_t asked_ GUARDED_BY(mu_) = 0, done_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::condition_variable cv_;
  base::TaskGroup task_{1};  // last: joined before the state it uses goes
};

}  // namespace agent
