// The capture-and-encode source on macOS (the mmws_* entry points of
// platform/api/video_source.h): ScreenCaptureKit's display stream into VideoToolbox's H.264
// session. Only the system calls are here; which display, what size, the settings, the
// timestamps, key-frame retries and the Annex B rewrite are decided by platform/common's
// nativevideo. ScreenCaptureKit is linked weakly: before macOS 12.3 its classes are absent and
// video reports itself unsupported. Built with ARC.
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>

#include <CoreGraphics/CoreGraphics.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <VideoToolbox/VideoToolbox.h>
#include <dispatch/dispatch.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/text.h"
#include "internal/platform/api/video_source.h"
#include "internal/platform/common/native_video.h"
#include "internal/platform/common/stream_start.h"

// The object ownership below is ARC's (the retained capture handed out, taken back at stop).
// The check on Linux compiles without it, since GNUstep's runtime headers do not build under ARC.
#if !__has_feature(objc_arc)
#if !defined(GNUSTEP)
#error "source_darwin.mm is built with ARC (-fobjc-arc)"
#endif
#pragma clang diagnostic ignored "-Warc-bridge-casts-disallowed-in-nonarc"
#endif

using nativevideo::FrameControl;

namespace {

constexpr int64_t kStartWaitNanos = 5 * int64_t(NSEC_PER_SEC);
constexpr int64_t kStopWaitNanos = 2 * int64_t(NSEC_PER_SEC);

void copyError(std::string_view text, char* err, int errSize) { base::copyToCBuffer(text, "ошибка", err, errSize); }

// The system's description of an error, else `otherwise`.
std::string describe(NSError* error, const char* otherwise) {
  const char* text = error ? error.localizedDescription.UTF8String : nullptr;
  return text ? text : otherwise;
}

int64_t hostMicros() {
  return CMTimeConvertScale(CMClockGetTime(CMClockGetHostTimeClock()), 1000000,
                            kCMTimeRoundingMethod_RoundTowardNegativeInfinity)
      .value;
}

// The first sample attachment, or nil.
NSDictionary* firstAttachment(CMSampleBufferRef sample) {
  CFArrayRef all = CMSampleBufferGetSampleAttachmentsArray(sample, false);
  if (!all || CFArrayGetCount(all) < 1) return nil;
  return (__bridge NSDictionary*)CFArrayGetValueAtIndex(all, 0);
}

}  // namespace

// ---- the encoder

@interface MMWSEncoder : NSObject
@property(readonly) dispatch_queue_t queue;
@property(readonly) uint64_t handle;
@property(readonly) int width;
@property(readonly) int height;
- (instancetype)initWithWidth:(int)width height:(int)height fps:(int)fps bitrate:(int)bitrate handle:(uint64_t)handle;
- (void)encode:(CVPixelBufferRef)buffer;
- (void)forceKey;
- (void)setBitrate:(int)bitsPerSecond;
- (void)stop;
// On the session's thread: hands one encoded frame over; NO when it could not be.
- (BOOL)deliver:(CMSampleBufferRef)sample key:(bool*)key;
- (void)followUp:(FrameControl::Followup)followup tag:(uint64_t)tag;
@end

namespace {

// The session's output, on its own thread; `ref` is the encoder, which outlives the session.
void onEncoded(void* ref, void* frameRef, OSStatus status, VTEncodeInfoFlags, CMSampleBufferRef sample) {
  MMWSEncoder* enc = (__bridge MMWSEncoder*)ref;
  const auto tag = uint64_t(uintptr_t(frameRef));
  bool key = false;
  const bool delivered = status == noErr && sample && CMSampleBufferDataIsReady(sample) && [enc deliver:sample key:&key];
  const auto followup = FrameControl::followupFor(tag, delivered, key);
  if (followup != FrameControl::Followup::kNone) [enc followUp:followup tag:tag];
}

VTCompressionSessionRef createSession(int width, int height, void* ref) {
  VTCompressionSessionRef session = nullptr;
  if (@available(macOS 11.3, *)) {
    NSDictionary* encoderOptions =
        @{(__bridge NSString*)kVTVideoEncoderSpecification_EnableLowLatencyRateControl : @(YES)};
    if (VTCompressionSessionCreate(nullptr, width, height, kCMVideoCodecType_H264, (__bridge CFDictionaryRef)encoderOptions,
                                   nullptr, nullptr, onEncoded, ref, &session) == noErr &&
        session) {
      return session;
    }
    session = nullptr;
  }
  if (VTCompressionSessionCreate(nullptr, width, height, kCMVideoCodecType_H264, nullptr, nullptr, nullptr, onEncoded,
                                 ref, &session) != noErr) {
    return nullptr;
  }
  return session;
}

// The compression session, invalidated and released with its owner (an encoder never stopped
// included).
struct Session {
  VTCompressionSessionRef ref = nullptr;
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { reset(); }
  void reset() {
    if (!ref) return;
    VTCompressionSessionInvalidate(ref);
    CFRelease(ref);
    ref = nullptr;
  }
};

// One retained pixel buffer.
struct RetainedPixelBuffer {
  CVPixelBufferRef ref = nullptr;
  RetainedPixelBuffer() = default;
  RetainedPixelBuffer(const RetainedPixelBuffer&) = delete;
  RetainedPixelBuffer& operator=(const RetainedPixelBuffer&) = delete;
  ~RetainedPixelBuffer() { reset(nullptr); }
  void reset(CVPixelBufferRef other) {
    if (other == ref) return;
    if (other) CVPixelBufferRetain(other);
    if (ref) CVPixelBufferRelease(ref);
    ref = other;
  }
};

void setProperty(VTCompressionSessionRef session, CFStringRef key, id value) {
  VTSessionSetProperty(session, key, (__bridge CFTypeRef)value);
}

void setRate(VTCompressionSessionRef session, const nativevideo::EncoderSettings& s) {
  setProperty(session, kVTCompressionPropertyKey_AverageBitRate, @(int32_t(s.averageBitRate)));
  setProperty(session, kVTCompressionPropertyKey_DataRateLimits, @[ @(int64_t(s.dataRateBytes)), @(s.dataRateSeconds) ]);
}

}  // namespace

@implementation MMWSEncoder {
  Session _vt;  // empty after stop
  RetainedPixelBuffer _last;  // the picture a key-frame request or a redo encodes again
  FrameControl _control;
  int _fps;
}

- (instancetype)initWithWidth:(int)width height:(int)height fps:(int)fps bitrate:(int)bitrate handle:(uint64_t)handle {
  if (!(self = [super init])) return nil;
  _width = width;
  _height = height;
  _fps = fps;
  _handle = handle;
  const char* bundleId = NSBundle.mainBundle.bundleIdentifier.UTF8String;
  const std::string label = std::string(bundleId ? bundleId : "support-agent") + ".webrtc";
  _queue = dispatch_queue_create(label.c_str(), DISPATCH_QUEUE_SERIAL);
  _vt.ref = createSession(width, height, (__bridge void*)self);
  if (!_vt.ref) return nil;
  const auto s = nativevideo::encoderSettings(fps, bitrate);
  setProperty(_vt.ref, kVTCompressionPropertyKey_RealTime, @(YES));
  setProperty(_vt.ref, kVTCompressionPropertyKey_AllowFrameReordering, @(NO));
  setProperty(_vt.ref, kVTCompressionPropertyKey_ProfileLevel, (__bridge NSString*)kVTProfileLevel_H264_Baseline_AutoLevel);
  setRate(_vt.ref, s);
  setProperty(_vt.ref, kVTCompressionPropertyKey_ExpectedFrameRate, @(int32_t(s.expectedFrameRate)));
  setProperty(_vt.ref, kVTCompressionPropertyKey_MaxKeyFrameInterval, @(int32_t(s.maxKeyFrameInterval)));
  setProperty(_vt.ref, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration, @(s.maxKeyFrameIntervalSeconds));
  VTCompressionSessionPrepareToEncodeFrames(_vt.ref);
  return self;
}

// On the queue.
- (void)encode:(CVPixelBufferRef)buffer {
  if (!buffer || !_vt.ref) return;
  _last.reset(buffer);
  const auto s = _control.submit(hostMicros());
  NSDictionary* options = s.forceKey ? @{(__bridge NSString*)kVTEncodeFrameOptionKey_ForceKeyFrame : @(YES)} : nil;
  const OSStatus st = VTCompressionSessionEncodeFrame(_vt.ref, buffer, CMTimeMake(s.ptsMicros, 1000000), kCMTimeInvalid,
                                                      (__bridge CFDictionaryRef)options, (void*)uintptr_t(s.tag), nullptr);
  // Refused at once: no output follows for this picture.
  if (st != noErr) [self followUp:FrameControl::followupFor(s.tag, false, false) tag:s.tag];
}

- (BOOL)deliver:(CMSampleBufferRef)sample key:(bool*)key {
  CMBlockBufferRef data = CMSampleBufferGetDataBuffer(sample);
  CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(sample);
  if (!data || !format) return NO;
  // A sample without attachments counts as a key frame.
  NSDictionary* attachment = firstAttachment(sample);
  *key = !attachment || !attachment[(__bridge NSString*)kCMSampleAttachmentKey_NotSync];
  size_t count = 0;
  int lengthSize = 0;
  if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, 0, nullptr, nullptr, &count, &lengthSize) != noErr) {
    return NO;
  }
  std::vector<std::string_view> sets;
  for (size_t i = 0; *key && i < count; ++i) {
    const uint8_t* set = nullptr;
    size_t size = 0;
    if (CMVideoFormatDescriptionGetH264ParameterSetAtIndex(format, i, &set, &size, nullptr, nullptr) == noErr && set) {
      sets.emplace_back(reinterpret_cast<const char*>(set), size);
    }
  }
  std::string units(CMBlockBufferGetDataLength(data), '\0');
  if (CMBlockBufferCopyDataBytes(data, 0, units.size(), units.data()) != noErr) return NO;
  const auto au = nativevideo::annexBFromLengthPrefixed(sets, units, *key, lengthSize);
  if (!au) return NO;
  const CMTime pts = CMTimeConvertScale(CMSampleBufferGetPresentationTimeStamp(sample), 1000000,
                                        kCMTimeRoundingMethod_RoundTowardNegativeInfinity);
  mmwsOnFrame(_handle, au->data(), int(au->size()), *key ? 1 : 0, pts.value);
  return YES;
}

- (void)followUp:(FrameControl::Followup)followup tag:(uint64_t)tag {
  if (followup == FrameControl::Followup::kNone) return;
  const auto delay = std::chrono::nanoseconds(FrameControl::kFollowupDelay).count();
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, delay), _queue, ^{
    if (self->_vt.ref && self->_control.followupDue(followup, tag) && self->_last.ref) [self encode:self->_last.ref];
  });
}

- (void)forceKey {
  dispatch_async(_queue, ^{
    self->_control.requestKey();
    if (self->_last.ref) [self encode:self->_last.ref];
  });
}

- (void)setBitrate:(int)bitsPerSecond {
  if (bitsPerSecond <= 0) return;
  dispatch_async(_queue, ^{
    if (self->_vt.ref) setRate(self->_vt.ref, nativevideo::encoderSettings(self->_fps, bitsPerSecond));
  });
}

// Never on the queue. Frames still in the session come out first.
- (void)stop {
  dispatch_sync(_queue, ^{
    if (self->_vt.ref) VTCompressionSessionCompleteFrames(self->_vt.ref, kCMTimeInvalid);
    self->_vt.reset();
    self->_last.reset(nullptr);
  });
}

@end

// ---- the capture

API_AVAILABLE(macos(12.3))
@interface MMWSCapture : NSObject <SCStreamOutput, SCStreamDelegate>
@property(atomic) BOOL stopped;  // a stop was asked for by this side
@property(strong) MMWSEncoder* enc;
@property(strong) SCStream* stream;
- (void)forceKey;
- (void)setBitrate:(int)bitsPerSecond;
- (void)stop;
@end

@implementation MMWSCapture

// On the encoder's queue.
- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sample ofType:(SCStreamOutputType)type {
  (void)stream;
  if (type != SCStreamOutputTypeScreen || !CMSampleBufferIsValid(sample)) return;
  NSNumber* status = firstAttachment(sample)[SCStreamFrameInfoStatus];
  if (!nativevideo::isNewPicture(status ? std::optional<int64_t>(status.integerValue) : std::nullopt)) return;
  [self.enc encode:CMSampleBufferGetImageBuffer(sample)];
}

- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
  (void)stream;
  (void)error;
  if (self.stopped) return;
  MMWSEncoder* enc = self.enc;
  if (enc) mmwsOnStop(enc.handle);
}

- (void)forceKey {
  [self.enc forceKey];
}

- (void)setBitrate:(int)bitsPerSecond {
  [self.enc setBitrate:bitsPerSecond];
}

- (void)stop {
  self.stopped = YES;
  SCStream* stream = self.stream;
  if (stream) {
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    [stream stopCaptureWithCompletionHandler:^(NSError* error) {
      (void)error;
      dispatch_semaphore_signal(done);
    }];
    dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, kStopWaitNanos));
  }
  [self.enc stop];
}

@end

namespace {

// Starts the stream and waits for its answer; nil when it started, else why not (a timeout
// as an error of its own domain, without a description).
API_AVAILABLE(macos(12.3))
NSError* startStream(SCStream* stream, bool* timedOut) {
  __block NSError* failure = nil;
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  [stream startCaptureWithCompletionHandler:^(NSError* error) {
    failure = error;
    dispatch_semaphore_signal(done);
  }];
  *timedOut = dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, kStartWaitNanos)) != 0;
  return *timedOut ? nil : failure;
}

API_AVAILABLE(macos(12.3))
MMWSCapture* startCapture(uint32_t displayId, int fps, int maxWidth, int bitrate, uint64_t handle,
                          std::string* error) {
  __block SCShareableContent* content = nil;
  __block NSError* failure = nil;
  dispatch_semaphore_t got = dispatch_semaphore_create(0);
  [SCShareableContent getShareableContentExcludingDesktopWindows:NO
                                             onScreenWindowsOnly:YES
                                               completionHandler:^(SCShareableContent* c, NSError* e) {
                                                 content = c;
                                                 failure = e;
                                                 dispatch_semaphore_signal(got);
                                               }];
  if (dispatch_semaphore_wait(got, dispatch_time(DISPATCH_TIME_NOW, kStartWaitNanos)) != 0) {
    *error = "ScreenCaptureKit не ответил за 5 с";
    return nil;
  }
  NSArray<SCDisplay*>* listed = content.displays;
  if (listed.count == 0) {
    *error = describe(failure, "нет доступных дисплеев");
    return nil;
  }
  std::vector<nativevideo::Display> displays;
  for (SCDisplay* d in listed) {
    nativevideo::Display info{d.displayID, int(d.width), int(d.height), 0, 0};
    if (CGDisplayModeRef mode = CGDisplayCopyDisplayMode(d.displayID)) {
      info.pixelWidth = int(CGDisplayModeGetPixelWidth(mode));
      info.pixelHeight = int(CGDisplayModeGetPixelHeight(mode));
      CGDisplayModeRelease(mode);
    }
    displays.push_back(info);
  }
  const auto target = nativevideo::chooseCaptureTarget(displays, CGMainDisplayID(), maxWidth, displayId);
  if (!target) {
    *error = target.error().text();
    return nil;
  }
  SCDisplay* display = nil;
  for (SCDisplay* d in listed) {
    if (d.displayID == target->displayId) display = d;
  }

  MMWSEncoder* enc = [[MMWSEncoder alloc] initWithWidth:target->width
                                                  height:target->height
                                                     fps:fps
                                                 bitrate:bitrate
                                                  handle:handle];
  if (!enc) {
    *error = "не удалось создать кодер H.264 (VideoToolbox)";
    return nil;
  }
  SCStreamConfiguration* config = [[SCStreamConfiguration alloc] init];
  config.width = size_t(target->width);
  config.height = size_t(target->height);
  config.minimumFrameInterval = CMTimeMake(1, fps);
  config.pixelFormat = kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
  config.showsCursor = NO;
  config.queueDepth = nativevideo::kCaptureQueueDepth;
  SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:display excludingWindows:@[]];

  // A stream the system declined is started once more (macOS 15 can decline the first start
  // after a grant); the retry is the portable code's decision.
  MMWSCapture* capture = nil;
  const platform::StreamStart outcome = platform::startRetryingDeclined(
      [&]() -> platform::StreamStart {
        if (capture) capture.stopped = YES;  // the declined stream's end is ours, not the system's
        capture = [[MMWSCapture alloc] init];
        SCStream* stream = [[SCStream alloc] initWithFilter:filter configuration:config delegate:capture];
        capture.enc = enc;
        NSError* addFailure = nil;
        if (![stream addStreamOutput:capture type:SCStreamOutputTypeScreen sampleHandlerQueue:enc.queue error:&addFailure]) {
          *error = describe(addFailure, "не удалось подключить вывод ScreenCaptureKit");
          return platform::StreamStart::kFailed;  // no stream to stop: the capture's stop ends the encoder
        }
        capture.stream = stream;
        bool timedOut = false;
        NSError* startFailure = startStream(stream, &timedOut);
        if (!timedOut && !startFailure) return platform::StreamStart::kStarted;
        *error = describe(startFailure, "захват экрана не запустился за 5 с");
        const bool declined = !timedOut && [startFailure.domain isEqualToString:SCStreamErrorDomain] &&
                              startFailure.code == SCStreamErrorUserDeclined;
        return declined ? platform::StreamStart::kDeclined : platform::StreamStart::kFailed;
      },
      [](std::chrono::milliseconds pause) {
        // Nothing can stop a start that has not returned yet: always go on.
        std::this_thread::sleep_for(pause);
        return true;
      });
  if (outcome == platform::StreamStart::kStarted) return capture;
  [capture stop];
  if (outcome == platform::StreamStart::kDeclined) *error = platform::kScreenRecordingDeclined;
  return nil;
}

}  // namespace

extern "C" int mmws_supported(void) {
  if (@available(macOS 12.3, *)) return 1;
  return 0;
}

extern "C" void* mmws_capture_start(int fps, int maxWidth, int bitrate, uint64_t handle, char* err, int errSize) {
  return mmws_capture_start_on(nullptr, fps, maxWidth, bitrate, handle, err, errSize);
}

extern "C" void* mmws_capture_start_on(const char* displayId, int fps, int maxWidth, int bitrate, uint64_t handle,
                                       char* err, int errSize) {
  @autoreleasepool {
    if (@available(macOS 12.3, *)) {
      // An id of the display list (null or empty: the main display).
      uint32_t wanted = 0;
      if (displayId && *displayId) {
        const auto parsed = nativevideo::parseDisplayId(displayId);
        if (!parsed) {
          copyError(std::string("дисплей ") + displayId + " не найден", err, errSize);
          return nullptr;
        }
        wanted = *parsed;
      }
      std::string error;
      MMWSCapture* capture = startCapture(wanted, fps, maxWidth, bitrate, handle, &error);
      if (capture) return (__bridge_retained void*)capture;
      copyError(error, err, errSize);
      return nullptr;
    }
    copyError("нужна macOS 12.3 или новее", err, errSize);
    return nullptr;
  }
}

extern "C" void mmws_force_key(void* capture) {
  if (@available(macOS 12.3, *)) {
    if (capture) [(__bridge MMWSCapture*)capture forceKey];
  }
}

extern "C" void mmws_set_bitrate(void* capture, int bitsPerSecond) {
  if (@available(macOS 12.3, *)) {
    if (capture) [(__bridge MMWSCapture*)capture setBitrate:bitsPerSecond];
  }
}

extern "C" void mmws_stop(void* capture) {
  if (@available(macOS 12.3, *)) {
    if (!capture) return;
    @autoreleasepool {
      MMWSCapture* owned = (__bridge_transfer MMWSCapture*)capture;
      [owned stop];
    }
  }
}
