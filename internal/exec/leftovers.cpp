#include "internal/exec/leftovers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <unordered_map>

#include "internal/platform/api/process_tree.h"

namespace agent {

ProcessTreeOps nativeProcessTreeOps() {
  ProcessTreeOps ops;
  ops.becomeSubreaper = [] {
    char err[256];
    return mm_proc_become_subreaper(err, sizeof err);
  };
  ops.list = [](pid_t parent) {
    std::vector<mm_proc_entry> buf(256);
    for (;;) {
      char err[256];
      const long n = mm_proc_list(parent, buf.data(), buf.size(), err, sizeof err);
      if (n < 0) return std::vector<ProcEntry>{};
      if (static_cast<size_t>(n) <= buf.size()) {
        std::vector<ProcEntry> out;
        out.reserve(static_cast<size_t>(n));
        for (long i = 0; i < n; ++i) {
          const mm_proc_entry& e = buf[static_cast<size_t>(i)];
          out.push_back({e.pid, e.ppid, e.pgid, e.sid, e.zombie, e.start});
        }
        return out;
      }
      buf.resize(static_cast<size_t>(n) + 64);  // more appeared: ask again with room for them
    }
  };
  ops.markOf = [](pid_t pid) -> std::optional<std::string> {
    char value[256];
    if (mm_proc_env_value(pid, kCommandMarkVariable, value, sizeof value) != 1) return std::nullopt;
    return std::string(value);
  };
  ops.signal = [](pid_t pid, int sig) { ::kill(pid, sig); };
  ops.reap = [](pid_t pid) {
    while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  };
  ops.pause = [](base::Duration d) { std::this_thread::sleep_for(d); };
  ops.self = ::getpid();
  ops.selfGroup = ::getpgrp();
  return ops;
}

namespace {

// Started by this process in a group of its own (base::Process) or in our group (a library's
// helper): whoever started it waits for it by its id, and its exit status is not ours to take.
bool startedByUs(const ProcEntry& e, pid_t selfGroup) {
  return (e.pgid == e.pid && e.sid != e.pid) || e.pgid == selfGroup;
}

// Waits between looks while what was killed dies: short first, as SIGKILL is quick.
base::Duration retryPause(int round) {
  return std::chrono::milliseconds(std::min(1 << std::min(round, 6), 50));
}

}  // namespace

LeftoverProcesses::LeftoverProcesses(ProcessTreeOps ops)
    : ops_(std::move(ops)), subreaper_(ops_.becomeSubreaper && ops_.becomeSubreaper()) {}

void LeftoverProcesses::remember(const ProcEntry& e, std::string mark) {
  base::MutexLock g(mu_);
  known_[e.pid] = Known{e.start, std::move(mark), pass_};
}

size_t LeftoverProcesses::end(const MarkFilter& matches, base::Duration patience, pid_t killedGroup) {
  struct Killed {
    uint64_t start;
    std::string mark;  // its own or its marked ancestor's
  };
  std::map<pid_t, Killed> killed;
  size_t escaped = 0;
  base::Duration waited{};
  for (int round = 0;; ++round) {
    const std::vector<ProcEntry> table = ops_.list(0);
    std::unordered_map<pid_t, const ProcEntry*> byPid;
    for (const auto& e : table) byPid[e.pid] = &e;

    // With a subreaper everything a command started is below us; without, an orphan went to
    // the system and only its mark tells it.
    auto below = [&](const ProcEntry& e) {
      if (!subreaper_) return true;
      std::set<pid_t> path;
      for (pid_t p = e.ppid; p > 0 && path.insert(p).second;) {
        if (p == ops_.self) return true;
        auto it = byPid.find(p);
        if (it == byPid.end()) return false;
        p = it->second->ppid;
      }
      return false;
    };
    // Why a process is to be killed: its own mark, or that of its nearest marked ancestor (a
    // child that cleared its environment still belongs to the command). Empty: it is not.
    std::unordered_map<pid_t, std::string> why;
    for (const auto& e : table) {
      if (e.pid == ops_.self || e.zombie || !below(e)) continue;
      if (auto mark = ops_.markOf(e.pid); mark && matches(*mark)) why[e.pid] = *mark;
    }
    for (const auto& [pid, k] : killed) {
      if (auto it = byPid.find(pid); it != byPid.end() && it->second->start == k.start && !why.contains(pid)) {
        why[pid] = k.mark;  // a killed process still counts as an ancestor
      }
    }
    std::vector<std::pair<const ProcEntry*, std::string>> targets;
    for (const auto& e : table) {
      if (e.pid == ops_.self || e.zombie || !below(e)) continue;
      std::set<pid_t> path;
      for (pid_t p = e.pid; p > 0 && p != ops_.self && path.insert(p).second;) {
        if (auto w = why.find(p); w != why.end()) {
          targets.emplace_back(&e, w->second);
          break;
        }
        auto it = byPid.find(p);
        if (it == byPid.end()) break;
        p = it->second->ppid;
      }
    }
    if (targets.empty()) break;
    for (const auto& [e, mark] : targets) {
      ops_.signal(e->pid, SIGKILL);
      if (!killed.contains(e->pid) && (killedGroup <= 0 || e->pgid != killedGroup)) ++escaped;
      killed[e->pid] = Killed{e->start, mark};
      remember(*e, mark);
    }
    if (waited >= patience) break;
    const base::Duration d = retryPause(round);
    ops_.pause(d);
    waited += d;
  }
  return escaped;
}

size_t LeftoverProcesses::reapOrphans(const MarkFilter& reapable) {
  const std::vector<ProcEntry> children = ops_.list(ops_.self);
  // Marks of live children that look like our own: only so can their exit be told apart later.
  std::vector<std::pair<ProcEntry, std::string>> marked;
  for (const auto& c : children) {
    if (c.ppid != ops_.self || c.zombie || !startedByUs(c, ops_.selfGroup)) continue;
    if (auto mark = ops_.markOf(c.pid)) marked.emplace_back(c, std::move(*mark));
  }
  // Zombies to reap, and those to reap only if their mark allows it.
  std::vector<pid_t> reap;
  std::vector<std::pair<pid_t, std::string>> ask;
  {
    base::MutexLock g(mu_);
    const uint64_t pass = ++pass_;
    for (auto& [c, mark] : marked) known_[c.pid] = Known{c.start, std::move(mark), pass};
    std::set<pid_t> present;
    for (const auto& c : children) {
      if (c.ppid != ops_.self) continue;
      present.insert(c.pid);
      auto k = known_.find(c.pid);
      const bool knownMark = k != known_.end() && k->second.start == c.start;
      if (knownMark) k->second.pass = pass;
      if (!c.zombie) continue;
      if (knownMark) {
        ask.emplace_back(c.pid, k->second.mark);
      } else if (!startedByUs(c, ops_.selfGroup)) {
        reap.push_back(c.pid);
      }
    }
    // Forget what has gone; one pass of grace for a killed process not yet handed to us.
    std::erase_if(known_, [&](const auto& kv) { return !present.contains(kv.first) && kv.second.pass + 1 < pass; });
  }
  for (const auto& [pid, mark] : ask) {
    if (reapable(mark)) reap.push_back(pid);
  }
  for (pid_t pid : reap) ops_.reap(pid);
  if (!reap.empty()) {
    base::MutexLock g(mu_);
    for (pid_t pid : reap) known_.erase(pid);
  }
  return reap.size();
}

}  // namespace agent
