// What the user does with their own mouse and keyboard, and where the support window is, so
// that remote input can give way to the user and never drive our own window. Implemented by
// platform/linux/local_input.cpp and support_window.cpp, or platform/macos/local_input.mm.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A pointer motion to (x, y) in points of the global display space, or a key press or release.
// Injected events are reported too where the system cannot tell them apart (on X11 every
// injecting client shares one device): the caller filters out its own echoes.
enum { MM_LOCAL_POINTER = 0, MM_LOCAL_KEY = 1 };
// Where the system lets injected events carry a mark (macOS: the event source's user data),
// every event the agent posts carries this one, and the watch skips such events.
#define MM_INJECTED_MARK 0x4d4d494e4aLL
// Called on the watch's own thread; must not block.
typedef void (*mm_local_input_fn)(void* ctx, int32_t kind, double x, double y);

// Starts watching (one watch per process: one already running is stopped first); 1 when it
// runs, 0 when the system offers no way to watch (no display, no record extension). `fn` and
// `ctx` must stay valid until mm_local_input_stop(ctx) has returned.
int mm_local_input_start(mm_local_input_fn fn, void* ctx);
// Stops the watch started with `ctx`, if it still runs, and waits for its thread: no call of
// its `fn` runs after this returns.
void mm_local_input_stop(void* ctx);

// Whether a click at (x, y), in points of the global display space, would land on a window of
// this process (the support window), and whether such a window has the keyboard focus now.
// Any thread.
bool mm_support_window_at(double x, double y);
bool mm_support_window_focused(void);

#ifdef __cplusplus
}
#endif
