// Umbrella of the libdispatch declarations (see ../README.md): serial queues, delayed work,
// semaphores. Under the system's Objective-C settings these are objects ARC manages; here they
// are plain pointers, which the check compiles alike.
#pragma once
#include <dispatch/queue.h>
#include <dispatch/semaphore.h>
#include <dispatch/time.h>
