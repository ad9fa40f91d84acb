// The conversation's entry point on macOS. The window's controller does not show the
// conversation yet: until it does, what is handed over is dropped here, and the agent's side
// (the audit log, the relay) is unaffected.
#include "internal/platform/api/window.h"

extern "C" void mm_ui_set_chat(const char* records) { (void)records; }
