// The processes below us, as the system shows them: what it takes to end every process a
// command started, also one that left the command's process group or session. Which processes
// to end, how often to look again and what to reap is decided in portable code
// (internal/exec/leftovers.h).
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mm_proc_entry {
  int pid;
  int ppid;
  int pgid;
  int sid;
  bool zombie;     // exited, not yet reaped
  uint64_t start;  // when it started, in a unit of the system's: tells a reused id apart
} mm_proc_entry;

// Makes this process the one that orphaned descendants are handed to (and that must reap them),
// so a process that leaves its group or session stays below us. False where the system has no
// such thing; the reason is copied into err (terminated).
bool mm_proc_become_subreaper(char* err, size_t err_size);

// The processes this user can see (parent = 0), or the children of `parent`, into out (at most
// cap entries). Returns how many there are, which may exceed cap (call again with more room),
// or -1 with the reason in err.
long mm_proc_list(int parent, mm_proc_entry* out, size_t cap, char* err, size_t err_size);

// The value of the environment variable `name` in the environment that process `pid` started
// with, copied into value (terminated): 1 when present, 0 when absent, -1 when it cannot be read
// (gone, a zombie, another user's, or the value longer than size − 1 bytes).
int mm_proc_env_value(int pid, const char* name, char* value, size_t size);

#ifdef __cplusplus
}
#endif
