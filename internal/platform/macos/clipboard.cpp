// The macOS clipboard through pbpaste and pbcopy.
#include "internal/input/clipboard.h"

namespace agent {

const ClipboardTools& systemClipboardTools() {
  static const ClipboardTools tools{
      .readName = "pbpaste",
      .readArgv = {"/usr/bin/pbpaste"},
      .writeName = "pbcopy",
      .writeArgv = {"/usr/bin/pbcopy"},
  };
  return tools;
}

}  // namespace agent
