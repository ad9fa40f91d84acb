// The user's own input on macOS: a listen-only event tap on its own run loop thread. Events the
// agent posts carry MM_INJECTED_MARK in their source user data (platform/macos/input.mm sets it),
// so they are told apart here already; the portable echo filter handles the rest. The support
// window's place and focus come from AppKit.
#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>

#include <thread>

#include "internal/platform/api/local_input.h"

namespace {

struct Tap {
  mm_local_input_fn fn = nullptr;
  void* ctx = nullptr;
  CFMachPortRef port = nullptr;
  CFRunLoopRef loop = nullptr;
  std::thread thread;
};
Tap* current = nullptr;  // start and stop run on one thread at a time (the agent's)

CGEventRef onEvent(CGEventTapProxy, CGEventType type, CGEventRef event, void* self) {
  auto* t = static_cast<Tap*>(self);
  if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
    CGEventTapEnable(t->port, true);
    return event;
  }
  if (CGEventGetIntegerValueField(event, kCGEventSourceUserData) == MM_INJECTED_MARK) return event;
  if (type == kCGEventKeyDown || type == kCGEventKeyUp || type == kCGEventFlagsChanged) {
    t->fn(t->ctx, MM_LOCAL_KEY, 0, 0);
  } else {
    const CGPoint p = CGEventGetLocation(event);
    t->fn(t->ctx, MM_LOCAL_POINTER, p.x, p.y);
  }
  return event;
}

}  // namespace

int mm_local_input_start(mm_local_input_fn fn, void* ctx) {
  if (current) mm_local_input_stop(current->ctx);
  auto* t = new Tap;
  t->fn = fn;
  t->ctx = ctx;
  const CGEventMask mask = CGEventMaskBit(kCGEventMouseMoved) | CGEventMaskBit(kCGEventLeftMouseDragged) |
                           CGEventMaskBit(kCGEventRightMouseDragged) | CGEventMaskBit(kCGEventOtherMouseDragged) |
                           CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) |
                           CGEventMaskBit(kCGEventFlagsChanged);
  t->port = CGEventTapCreate(kCGSessionEventTap, kCGTailAppendEventTap, kCGEventTapOptionListenOnly, mask, onEvent, t);
  if (!t->port) {
    delete t;
    return 0;
  }
  dispatch_semaphore_t ready = dispatch_semaphore_create(0);
  t->thread = std::thread([t, ready] {
    CFRunLoopSourceRef src = CFMachPortCreateRunLoopSource(nullptr, t->port, 0);
    t->loop = CFRunLoopGetCurrent();
    CFRunLoopAddSource(t->loop, src, kCFRunLoopCommonModes);
    dispatch_semaphore_signal(ready);
    CFRunLoopRun();
    CFRelease(src);
  });
  dispatch_semaphore_wait(ready, DISPATCH_TIME_FOREVER);
  current = t;
  return 1;
}

void mm_local_input_stop(void* ctx) {
  if (!current || current->ctx != ctx) return;
  Tap* t = current;
  current = nullptr;
  CGEventTapEnable(t->port, false);
  CFRunLoopStop(t->loop);
  t->thread.join();
  CFRelease(t->port);
  delete t;
}

bool mm_support_window_at(double x, double y) {
  __block bool hit = false;
  dispatch_sync(dispatch_get_main_queue(), ^{
    // Global display points have their origin at the top left; AppKit's at the bottom left.
    NSScreen* main = NSScreen.screens.firstObject;
    const CGFloat h = main.frame.size.height;
    const NSInteger n = [NSWindow windowNumberAtPoint:NSMakePoint(x, h - y) belowWindowWithWindowNumber:0];
    for (NSWindow* w in NSApp.windows) hit = hit || (w.windowNumber == n && [w isVisible]);
  });
  return hit;
}

bool mm_support_window_focused(void) {
  __block bool focused = false;
  dispatch_sync(dispatch_get_main_queue(), ^{
    focused = [NSApp isActive] && NSApp.keyWindow != nil;
  });
  return focused;
}
