// sysctl(3) and the KERN_PROC names the process tree reads: the processes of a user, a process's
// starting arguments and environment (KERN_PROCARGS2), and their size limit (KERN_ARGMAX).
#pragma once
#include <stddef.h>
#include <sys/proc.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { CTL_KERN = 1 };
enum { KERN_ARGMAX = 8, KERN_PROC = 14, KERN_PROCARGS2 = 49 };
enum { KERN_PROC_ALL = 0, KERN_PROC_PID = 1, KERN_PROC_PGRP = 2, KERN_PROC_UID = 5 };

// The process's relations, beside its record (only the fields our native files read).
struct eproc {
  pid_t e_ppid;
  pid_t e_pgid;
};

struct kinfo_proc {
  struct extern_proc kp_proc;
  struct eproc kp_eproc;
};

int sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

#ifdef __cplusplus
}
#endif
