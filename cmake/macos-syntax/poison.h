// Included before every file by scripts/check-macos-syntax, which compiles the portable tree for
// macOS 11 against this machine's C library headers (glibc). It makes those headers answer as
// macOS's would where the code depends on it: the Linux-only calls and constants are errors (and
// their #ifdef tests are false), and the few Apple-only ones the code uses exist. Nothing is
// compiled to run, so the Apple constants' values here are placeholders.
#ifndef MACOS_SYNTAX_POISON_H
#define MACOS_SYNTAX_POISON_H

// clang predefines these as keywords for Apple targets; glibc defines its own attribute macros
// under the same names.
#undef __nonnull
#undef __nullable

// The Linux-only functions, declared unavailable below. Each is renamed while glibc's headers are
// included here (the script defines _DEFAULT_SOURCE and _XOPEN_SOURCE, not _GNU_SOURCE, which
// already hides most), so that glibc's declaration, if any, is not the one the code meets.
#define MACOS_SYNTAX_HIDE_FUNCTIONS                                                                       \
  X(pipe2) X(accept4) X(prctl) X(posix_fadvise) X(posix_fallocate) X(sigtimedwait) X(timer_create)        \
  X(clock_nanosleep) X(pthread_condattr_setclock) X(sem_timedwait) X(memfd_create) X(getrandom)           \
  X(posix_spawn_file_actions_addclosefrom_np) X(renameat2) X(dup3) X(close_range)
#define pipe2 macos_syntax_hidden_pipe2
#define accept4 macos_syntax_hidden_accept4
#define prctl macos_syntax_hidden_prctl
#define posix_fadvise macos_syntax_hidden_posix_fadvise
#define posix_fallocate macos_syntax_hidden_posix_fallocate
#define sigtimedwait macos_syntax_hidden_sigtimedwait
#define timer_create macos_syntax_hidden_timer_create
#define clock_nanosleep macos_syntax_hidden_clock_nanosleep
#define pthread_condattr_setclock macos_syntax_hidden_pthread_condattr_setclock
#define sem_timedwait macos_syntax_hidden_sem_timedwait
#define memfd_create macos_syntax_hidden_memfd_create
#define getrandom macos_syntax_hidden_getrandom
#define posix_spawn_file_actions_addclosefrom_np macos_syntax_hidden_posix_spawn_file_actions_addclosefrom_np
#define renameat2 macos_syntax_hidden_renameat2
#define dup3 macos_syntax_hidden_dup3
#define close_range macos_syntax_hidden_close_range
#define pthread_setname_np macos_syntax_hidden_pthread_setname_np
// glibc's enumerators (each also defined as a macro of its own name).
#define SOCK_CLOEXEC macos_syntax_hidden_SOCK_CLOEXEC
#define SOCK_NONBLOCK macos_syntax_hidden_SOCK_NONBLOCK
#define MSG_NOSIGNAL macos_syntax_hidden_MSG_NOSIGNAL

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#undef pipe2
#undef accept4
#undef prctl
#undef posix_fadvise
#undef posix_fallocate
#undef sigtimedwait
#undef timer_create
#undef clock_nanosleep
#undef pthread_condattr_setclock
#undef sem_timedwait
#undef memfd_create
#undef getrandom
#undef posix_spawn_file_actions_addclosefrom_np
#undef renameat2
#undef dup3
#undef close_range
#undef pthread_setname_np
#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_NOSIGNAL
// Linux-only constants that are plain macros.
#undef TCP_KEEPIDLE
#undef POSIX_FADV_SEQUENTIAL
#undef CLOCK_BOOTTIME
// macOS claims POSIX.1-2001, not glibc's 2008 (libraries such as Boost.Asio test it).
#undef _POSIX_VERSION
#define _POSIX_VERSION 200112L

#define MACOS_SYNTAX_LINUX_ONLY \
  __attribute__((unavailable("Linux-only, not on macOS: keep it in internal/platform/linux or behind #ifdef __linux__")))

#ifdef __cplusplus
extern "C" {
#define X(name) int name(...) MACOS_SYNTAX_LINUX_ONLY;
MACOS_SYNTAX_HIDE_FUNCTIONS
#undef X
// macOS names only the calling thread.
int pthread_setname_np(const char* name);
// macOS: renames unless the target exists (RENAME_EXCL).
int renamex_np(const char* from, const char* to, unsigned int flags);
// macOS (10.12 and later) declares these in <unistd.h>; glibc only as GNU extensions.
int mkostemp(char* path, int oflags);
int mkostemps(char* path, int suffixlen, int oflags);
// macOS's <pthread.h>: a wait with a relative timeout (Boost.Asio's on macOS).
int pthread_cond_timedwait_relative_np(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* reltime);
}
inline constexpr int SOCK_CLOEXEC MACOS_SYNTAX_LINUX_ONLY = 0;
inline constexpr int SOCK_NONBLOCK MACOS_SYNTAX_LINUX_ONLY = 0;
inline constexpr int MSG_NOSIGNAL MACOS_SYNTAX_LINUX_ONLY = 0;
#endif

// Apple-only constants the code uses (placeholder values).
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
#ifndef POSIX_SPAWN_SETSID
#define POSIX_SPAWN_SETSID 0x0400
#endif
#define SO_NOSIGPIPE 0x1022
#define TCP_KEEPALIVE 0x10
#define F_GETPATH 50
#define RENAME_EXCL 0x00000004

#endif
