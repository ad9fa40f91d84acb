// The support window's C entry points and the callbacks it makes into the bridge. Every entry point except mm_ui_init and mm_ui_run may be called from any thread:
// it copies its arguments before returning and queues the work onto the GUI thread, where
// queued calls run in call order.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What the window calls, on the GUI thread; handed over at init, so the native layer links
// against nothing of the bridge's.
typedef struct mm_ui_callbacks {
  int (*onToggleAccess)(void);  // 1: access has just been opened
  void (*onCheckUpdate)(void);
  void (*onRefresh)(void);
  // The user flipped a permission switch: `permission` is its bit (MM_UI_PERM_*), allowed 0 or 1.
  void (*onSetPermission)(int32_t permission, int allowed);
  // The user's answer to the operators (UTF-8). 1: it is on its way and the field may be
  // cleared; 0: not sent (nobody connected, nothing but spaces).
  int (*onSendChat)(const char* text);
} mm_ui_callbacks;

// The user's permission switches, as bits of mm_ui_set_permissions' mask and the indexes the
// window's onSetPermission reports.
enum {
  MM_UI_PERM_SCREEN = 0,
  MM_UI_PERM_CONTROL = 1,
  MM_UI_PERM_FILES = 2,
  MM_UI_PERM_EXEC = 3,
  MM_UI_PERM_CLIPBOARD = 4,
};

// On the main thread, before any other thread can call an entry point: creates the
// application and keeps a copy of the callbacks (every one must be set). Returns 1 on success;
// otherwise 0 with a UTF-8 reason copied into err.
int mm_ui_init(const mm_ui_callbacks* callbacks, char* err, int errLen);
// On the main thread: shows the window and runs the event loop until the window is closed,
// the user quits or mm_ui_stop is called (also before mm_ui_run: it then returns at once).
void mm_ui_run(void);
void mm_ui_stop(void);
// On the main thread once the loop has returned for good: releases the window and the
// application; later calls of the other entry points do nothing.
void mm_ui_shutdown(void);

void mm_ui_set_version(const char* version);  // null: "v1.4.2"
void mm_ui_set_logo(const void* bytes, int32_t length);
void mm_ui_set_avatar(const void* bytes, int32_t length);  // null or 0: no avatar
void mm_ui_set_connected_at(int64_t unixSeconds);          // 0: none
void mm_ui_update(const char* code, int32_t kind, const char* status, const char* feedNormal,
                  const char* feedDetailed);
void mm_ui_set_update_btn(const char* title, int32_t style, int enabled);  // null title: the default
// Bit i set: switch i is on.
void mm_ui_set_permissions(uint32_t mask);
// The connected operators' names, one per line, and who holds control (empty: nobody).
void mm_ui_set_operators(const char* namesByLine, const char* controlHolder);
// The conversation, oldest first: one record per line, "unixSeconds<TAB>fromUser 0|1<TAB>
// operator's name<TAB>text" (the texts hold no tab or line break). Replaces what was shown.
void mm_ui_set_chat(const char* records);
// Asks the GUI thread to call onRefresh once (the bridge coalesces its requests).
void mm_ui_request_refresh(void);

#ifdef __cplusplus
}
#endif
