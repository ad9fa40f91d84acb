// The capture stream (macOS 12.3 and later): a content filter, a configuration, outputs that
// receive sample buffers on a queue of the caller's, and a delegate told when it stops.
#pragma once
#import <Foundation/Foundation.h>
#include <MacTypes.h>
#include <CoreMedia/CMSampleBuffer.h>
#include <CoreMedia/CMTime.h>
#include <dispatch/dispatch.h>
#import <ScreenCaptureKit/SCShareableContent.h>

typedef NS_ENUM(NSInteger, SCStreamOutputType) {
  SCStreamOutputTypeScreen = 0,
};

// The status of a delivered frame, under SCStreamFrameInfoStatus in its first sample attachment.
typedef NS_ENUM(NSInteger, SCFrameStatus) {
  SCFrameStatusComplete = 0,
  SCFrameStatusIdle = 1,
  SCFrameStatusBlank = 2,
  SCFrameStatusSuspended = 3,
  SCFrameStatusStarted = 4,
  SCFrameStatusStopped = 5,
};
extern NSString* const SCStreamFrameInfoStatus API_AVAILABLE(macos(12.3));

// The error domain's code for a capture the user declined.
extern NSString* const SCStreamErrorDomain API_AVAILABLE(macos(12.3));
typedef NS_ENUM(NSInteger, SCStreamErrorCode) {
  SCStreamErrorUserDeclined = -3801,
};

API_AVAILABLE(macos(12.3))
@interface SCContentFilter : NSObject
- (instancetype)initWithDisplay:(SCDisplay*)display excludingWindows:(NSArray<SCWindow*>*)excluded;
@end

API_AVAILABLE(macos(12.3))
@interface SCStreamConfiguration : NSObject
@property(assign) size_t width;
@property(assign) size_t height;
@property(assign) CMTime minimumFrameInterval;
@property(assign) OSType pixelFormat;
@property(assign) BOOL showsCursor;
@property(assign) NSInteger queueDepth;
@end

@class SCStream;

API_AVAILABLE(macos(12.3))
@protocol SCStreamOutput <NSObject>
@optional
- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer ofType:(SCStreamOutputType)type;
@end

API_AVAILABLE(macos(12.3))
@protocol SCStreamDelegate <NSObject>
@optional
- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error;
@end

API_AVAILABLE(macos(12.3))
@interface SCStream : NSObject
- (instancetype)initWithFilter:(SCContentFilter*)contentFilter
                 configuration:(SCStreamConfiguration*)streamConfig
                      delegate:(id<SCStreamDelegate>)delegate;
- (BOOL)addStreamOutput:(id<SCStreamOutput>)output
                   type:(SCStreamOutputType)type
     sampleHandlerQueue:(dispatch_queue_t)sampleHandlerQueue
                  error:(NSError**)error;
- (void)startCaptureWithCompletionHandler:(void (^)(NSError* error))completionHandler;
- (void)stopCaptureWithCompletionHandler:(void (^)(NSError* error))completionHandler;
@end
