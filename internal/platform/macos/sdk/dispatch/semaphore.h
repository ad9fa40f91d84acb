// Counting semaphores; a wait with a deadline answers non-zero when it timed out.
#pragma once
#include <stdint.h>
#include <dispatch/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dispatch_semaphore_s* dispatch_semaphore_t;

dispatch_semaphore_t dispatch_semaphore_create(intptr_t value);
intptr_t dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
intptr_t dispatch_semaphore_signal(dispatch_semaphore_t dsema);

#ifdef __cplusplus
}
#endif
