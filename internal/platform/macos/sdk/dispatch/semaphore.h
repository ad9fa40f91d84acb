// Counting semaphores: a completion handler signals, the caller waits with a deadline.
#pragma once
#include <dispatch/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dispatch_semaphore_s* dispatch_semaphore_t;

dispatch_semaphore_t dispatch_semaphore_create(long value);
// 0 when signalled, non-zero when the deadline passed first.
long dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
long dispatch_semaphore_signal(dispatch_semaphore_t dsema);

#ifdef __cplusplus
}
#endif
