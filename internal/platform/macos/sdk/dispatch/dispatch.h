// Umbrella of the dispatch declarations (see ../README.md): work queued onto the main queue,
// delayed work and semaphores.
#pragma once
#include <dispatch/queue.h>
#include <dispatch/semaphore.h>
#include <dispatch/time.h>
