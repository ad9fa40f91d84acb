#include "internal/platform/macos/permissions.h"

#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>
#include <CoreGraphics/CoreGraphics.h>
#include <dispatch/dispatch.h>

#include <string>

namespace agentwin::macui {

namespace {

void promptAccessibility() {
  const void* keys[] = {kAXTrustedCheckOptionPrompt};
  const void* values[] = {kCFBooleanTrue};
  CFDictionaryRef options = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
  if (!options) return;
  AXIsProcessTrustedWithOptions(options);
  CFRelease(options);
}

void openOnMainThread(const std::string& url) {
  NSString* text = [NSString stringWithUTF8String:url.c_str()];
  NSURL* target = text ? [NSURL URLWithString:text] : nil;
  if (!target) return;  // a URL that cannot be formed opens nothing
  if (NSThread.isMainThread) {
    [NSWorkspace.sharedWorkspace openURL:target];
    return;
  }
  dispatch_async(dispatch_get_main_queue(), ^{
    [NSWorkspace.sharedWorkspace openURL:target];
  });
}

}  // namespace

ui::PermissionOps systemPermissionOps() {
  ui::PermissionOps ops;
  ops.screenCaptureGranted = [] { return CGPreflightScreenCaptureAccess(); };
  ops.requestScreenCapture = [] { return CGRequestScreenCaptureAccess(); };
  ops.accessibilityTrusted = [] { return AXIsProcessTrusted() != 0; };
  ops.promptAccessibility = [] { promptAccessibility(); };
  ops.openSettings = [](const std::string& url) {
    @autoreleasepool {
      openOnMainThread(url);
    }
  };
  return ops;
}

}  // namespace agentwin::macui
