// The permission step's platform operations on macOS: the screen-recording and accessibility
// checks, the system's prompts and the privacy panes of System Settings. The decisions (what
// to ask, which pane) are the window model's.
#pragma once

#include "internal/platform/common/window_model.h"

namespace agentwin::macui {

// Every operation may be called from any thread; the pane is opened on the main thread.
ui::PermissionOps systemPermissionOps();

}  // namespace agentwin::macui
