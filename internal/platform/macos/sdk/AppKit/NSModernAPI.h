// The parts of AppKit since macOS 10.10 that the support window uses and GNUstep's AppKit does
// not declare, as categories on GNUstep's classes; written from Apple's documentation.
#pragma once
#include <QuartzCore/QuartzCore.h>

typedef CGFloat NSFontWeight;
extern const NSFontWeight NSFontWeightRegular;
extern const NSFontWeight NSFontWeightMedium;
extern const NSFontWeight NSFontWeightSemibold;
extern const NSFontWeight NSFontWeightBold;

// The newer names of constants GNUstep has under their older ones.
static const NSEventType NSEventTypeApplicationDefined = NSApplicationDefined;
static const NSBezelStyle NSBezelStyleRegularSquare = NSRegularSquareBezelStyle;

@interface NSFont (MMModern)
+ (NSFont*)systemFontOfSize:(CGFloat)fontSize weight:(NSFontWeight)weight;
+ (NSFont*)monospacedDigitSystemFontOfSize:(CGFloat)fontSize weight:(NSFontWeight)weight;
+ (NSFont*)monospacedSystemFontOfSize:(CGFloat)fontSize weight:(NSFontWeight)weight;
@end

@interface NSColor (MMModern)
@property(readonly) CGColorRef CGColor;
@end

@interface NSView (MMModern)
@property BOOL wantsLayer;
@property(strong) CALayer* layer;
@end

// Whether other processes (screen capture included) may read a window's content.
typedef NSUInteger NSWindowSharingType;
enum { NSWindowSharingNone = 0, NSWindowSharingReadOnly = 1, NSWindowSharingReadWrite = 2 };

@interface NSWindow (MMModern)
@property(strong) NSAppearance* appearance;
@property NSWindowSharingType sharingType;
@end

@interface NSTextField (MMModern)
+ (instancetype)labelWithString:(NSString*)stringValue;
+ (instancetype)textFieldWithString:(NSString*)stringValue;
@property(copy) NSString* placeholderString;
@property NSLineBreakMode lineBreakMode;
@property BOOL usesSingleLineMode;
@property NSInteger maximumNumberOfLines;
@end

@interface NSButton (MMModern)
+ (instancetype)buttonWithTitle:(NSString*)title target:(id)target action:(SEL)action;
+ (instancetype)checkboxWithTitle:(NSString*)title target:(id)target action:(SEL)action;
@end

@interface NSSegmentedControl (MMModern)
+ (instancetype)segmentedControlWithLabels:(NSArray<NSString*>*)labels
                              trackingMode:(NSSegmentSwitchTracking)trackingMode
                                    target:(id)target
                                    action:(SEL)action;
@property NSControlSize controlSize;
@end

@interface NSApplication (MMModern)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

@interface NSPasteboard (MMModern)
- (NSInteger)clearContents;
@end
