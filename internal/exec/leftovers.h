// Processes a command leaves behind: found by a mark every process of the command inherits in
// its environment, and by the process tree (a child of a marked process belongs to it whatever
// its environment), then killed until none is left; and the reaping of orphans handed to us.
// Only the system calls are native (platform/api/process_tree.h); every decision is here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace agent {

// The environment variable that carries a command's mark to everything it starts.
inline constexpr char kCommandMarkVariable[] = "SUPPORT_AGENT_COMMAND";

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  bool zombie = false;
  uint64_t start = 0;  // tells a reused id apart
  bool operator==(const ProcEntry&) const = default;
};

// What the search needs of the system; tests substitute a simulated process table.
struct ProcessTreeOps {
  // Orphans of our descendants are handed to us from now on (false: to the system instead).
  std::function<bool()> becomeSubreaper;
  // Every process we may look at (parent 0), or the children of `parent`.
  std::function<std::vector<ProcEntry>(pid_t parent)> list;
  // The mark `pid` started with; none when it has none or cannot be read.
  std::function<std::optional<std::string>(pid_t pid)> markOf;
  std::function<void(pid_t pid, int sig)> signal;
  // Reaps `pid`, a child of ours that has exited, without waiting.
  std::function<void(pid_t pid)> reap;
  // Between two looks at the table while killed processes die.
  std::function<void(base::Duration)> pause;
  pid_t self = 0;
  pid_t selfGroup = 0;
};
ProcessTreeOps nativeProcessTreeOps();

// Which marks a call is about.
using MarkFilter = std::function<bool(std::string_view mark)>;

// Thread-safe; calls may overlap (each kills what it finds; a process is counted by whichever
// call killed it first).
class LeftoverProcesses {
 public:
  // Makes this process the subreaper of its descendants where the system allows it.
  explicit LeftoverProcesses(ProcessTreeOps ops = nativeProcessTreeOps());

  // Kills every live process whose mark `matches`, and every descendant of one, looking again
  // until none is left (a fork may race the kill) or `patience` has passed. Returns how many
  // were killed. What it killed and is ours to reap is reaped by reapOrphans. Members of
  // `killedGroup` (a stopped command's own group, killed with it) are killed again if they are
  // still there but not counted: only what escaped the group is.
  size_t end(const MarkFilter& matches, base::Duration patience = std::chrono::seconds(5), pid_t killedGroup = 0);

  // Reaps the children handed to us that have exited, never one that whoever started it waits
  // for: a child in a group of its own in our session (base::Process starts every command and
  // tool so) or in our own group is reaped only when it was seen alive with a mark that
  // `reapable` accepts (its command's own process has been reaped already). Returns how many.
  size_t reapOrphans(const MarkFilter& reapable);

  // Whether orphans stay below us (otherwise the search looks at every process of this user).
  bool subreaper() const { return subreaper_; }

 private:
  struct Known {
    uint64_t start;
    std::string mark;
    uint64_t pass;  // the reaping pass when it was last seen
  };
  void remember(const ProcEntry& e, std::string mark) EXCLUDES(mu_);

  const ProcessTreeOps ops_;
  const bool subreaper_;
  base::Mutex mu_;
  // Marked processes seen alive, by id: a zombie has no environment left to read.
  std::map<pid_t, Known> known_ GUARDED_BY(mu_);
  uint64_t pass_ GUARDED_BY(mu_) = 0;
};

}  // namespace agent
