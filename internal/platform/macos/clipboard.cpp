// The macOS pasteboard has no owner to watch: pbcopy has stored the text when it exits.
#include "internal/platform/api/clipboard.h"

extern "C" bool mm_clipboard_owner(uint64_t* owner) {
  *owner = 0;
  return false;
}
