// The foreground reader on macOS: NSWorkspace's frontmost application, and whether a process
// is still a running application.
#import <AppKit/AppKit.h>

#include <cstring>

#include "internal/platform/api/window_watch.h"

namespace {

void copyOut(NSString* s, char* buf, size_t size) {
  if (!buf || size == 0) return;
  std::memset(buf, 0, size);
  if (!s) return;
  // UTF-8 cut back to a whole character, as every text crossing this boundary is.
  const char* utf8 = s.UTF8String;
  if (!utf8) return;
  size_t n = std::strlen(utf8);
  if (n > size - 1) {
    n = size - 1;
    while (n > 0 && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(buf, utf8, n);
}

}  // namespace

extern "C" bool mm_frontmost_app(int64_t* pid, char* name, size_t nameSize, char* bundle, size_t bundleSize,
                                 char* exe, size_t exeSize) {
  @autoreleasepool {
    *pid = 0;
    copyOut(nil, name, nameSize);
    copyOut(nil, bundle, bundleSize);
    copyOut(nil, exe, exeSize);
    NSRunningApplication* app = NSWorkspace.sharedWorkspace.frontmostApplication;
    if (!app || app.processIdentifier <= 0) return false;
    *pid = app.processIdentifier;
    copyOut(app.localizedName, name, nameSize);
    copyOut(app.bundleIdentifier, bundle, bundleSize);
    copyOut(app.executableURL.lastPathComponent, exe, exeSize);
    return true;
  }
}

extern "C" bool mm_is_pid_running(int64_t pid) {
  @autoreleasepool {
    if (pid <= 0) return false;
    NSRunningApplication* app =
        [NSRunningApplication runningApplicationWithProcessIdentifier:static_cast<pid_t>(pid)];
    return app != nil && !app.terminated;
  }
}

extern "C" bool mm_own_bundle_id(char* buf, size_t size) {
  @autoreleasepool {
    NSString* id = NSBundle.mainBundle.bundleIdentifier;
    copyOut(id, buf, size);
    return id.length > 0;
  }
}
