// The exported part of a process's kernel record, as sysctl's KERN_PROC returns it: only the
// fields our native files read (the real record has more, and p_starttime sits in a union).
#pragma once
#include <sys/time.h>
#include <sys/types.h>

struct extern_proc {
  struct timeval p_starttime;  // when the process started
  pid_t p_pid;
  char p_stat;  // one of the S* states below
};

// The states of p_stat.
enum { SIDL = 1, SRUN = 2, SSLEEP = 3, SSTOP = 4, SZOMB = 5 };
