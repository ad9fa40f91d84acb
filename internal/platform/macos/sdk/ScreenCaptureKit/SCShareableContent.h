// What can be captured: the displays (macOS 12.3 and later).
#pragma once
#import <Foundation/Foundation.h>
#include <CoreGraphics/CGDirectDisplay.h>

API_AVAILABLE(macos(12.3))
@interface SCDisplay : NSObject
@property(readonly) CGDirectDisplayID displayID;
@property(readonly) NSInteger width;   // points
@property(readonly) NSInteger height;  // points
@end

API_AVAILABLE(macos(12.3))
@interface SCWindow : NSObject
@end

API_AVAILABLE(macos(12.3))
@interface SCShareableContent : NSObject
@property(readonly) NSArray<SCDisplay*>* displays;
@property(readonly) NSArray<SCWindow*>* windows;
// The handler runs on a queue of the framework's, with the content or an error.
+ (void)getShareableContentExcludingDesktopWindows:(BOOL)excludeDesktopWindows
                               onScreenWindowsOnly:(BOOL)onScreenWindowsOnly
                                 completionHandler:(void (^)(SCShareableContent* shareableContent,
                                                             NSError* error))completionHandler;
@end
