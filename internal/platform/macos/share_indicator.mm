// The share frame on macOS: one borderless, click-through window per display at the
// screen-saver level, on every space, and left out of every capture (sharingType none).
#import <AppKit/AppKit.h>

#include "internal/platform/api/share_indicator.h"

namespace {

constexpr CGFloat kThickness = 4;

NSMutableArray<NSWindow*>* frames() {
  static NSMutableArray<NSWindow*>* all = [[NSMutableArray alloc] init];
  return all;
}

// A frame view: only the line along the edges is drawn, the rest is transparent.
NSView* edgeView(NSRect bounds) {
  NSView* v = [[NSView alloc] initWithFrame:bounds];
  v.wantsLayer = YES;
  v.layer.borderWidth = kThickness;
  v.layer.borderColor = [NSColor colorWithSRGBRed:0xe5 / 255.0 green:0x39 / 255.0 blue:0x35 / 255.0 alpha:1].CGColor;
  return v;
}

void onMain(dispatch_block_t block) {
  if ([NSThread isMainThread]) {
    block();
  } else {
    dispatch_async(dispatch_get_main_queue(), block);
  }
}

}  // namespace

void mm_share_indicator_show(void) {
  onMain(^{
    if (frames().count == NSScreen.screens.count) {
      for (NSWindow* w in frames()) [w orderFrontRegardless];
      return;
    }
    for (NSWindow* w in frames()) [w orderOut:nil];
    [frames() removeAllObjects];
    for (NSScreen* screen in NSScreen.screens) {
      NSWindow* w = [[NSWindow alloc] initWithContentRect:screen.frame
                                                styleMask:NSWindowStyleMaskBorderless
                                                  backing:NSBackingStoreBuffered
                                                    defer:NO];
      w.opaque = NO;
      w.backgroundColor = NSColor.clearColor;
      w.ignoresMouseEvents = YES;
      w.level = NSScreenSaverWindowLevel;
      w.sharingType = NSWindowSharingNone;  // not in our capture, nor anyone's
      NSUInteger behavior = NSWindowCollectionBehaviorCanJoinAllSpaces;
      behavior |= NSWindowCollectionBehaviorStationary;
      behavior |= NSWindowCollectionBehaviorIgnoresCycle;
      w.collectionBehavior = behavior;
      w.releasedWhenClosed = NO;
      w.contentView = edgeView(NSMakeRect(0, 0, screen.frame.size.width, screen.frame.size.height));
      [w orderFrontRegardless];
      [frames() addObject:w];
    }
  });
}

void mm_share_indicator_hide(void) {
  onMain(^{
    for (NSWindow* w in frames()) [w orderOut:nil];
    [frames() removeAllObjects];
  });
}
