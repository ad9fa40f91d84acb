// Input injection on macOS: the event lists of platform/common/input_events.h posted one to one
// as CoreGraphics events to the HID event tap. Every event is created without a source, posted
// and released at once; one that cannot be created is skipped. One lock per gesture, pauses
// included, so gestures from several threads never interleave.
//
// Chords resolve letter keys through the current ASCII-capable layout, read with UCKeyTranslate
// on the main thread (where the text input sources must be asked) and cached until the system
// says the layout changed.
#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>
#include <dispatch/dispatch.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "internal/platform/api/input.h"
#include "internal/platform/common/input_events.h"
#include "internal/platform/api/local_input.h"

namespace {

using platform::input::EventList;
using platform::input::EventType;
using platform::input::KeyLayout;
using platform::input::NativeEvent;

struct ButtonEvents {
  CGEventType down, up, dragged;
  CGMouseButton button;
};

ButtonEvents buttonEvents(int32_t button) {
  switch (button) {
    case 1:
      return {kCGEventRightMouseDown, kCGEventRightMouseUp, kCGEventRightMouseDragged, kCGMouseButtonRight};
    case 2:
      return {kCGEventOtherMouseDown, kCGEventOtherMouseUp, kCGEventOtherMouseDragged, kCGMouseButtonCenter};
    default:
      return {kCGEventLeftMouseDown, kCGEventLeftMouseUp, kCGEventLeftMouseDragged, kCGMouseButtonLeft};
  }
}

void post(CGEventRef e) {
  if (!e) return;
  CGEventSetIntegerValueField(e, kCGEventSourceUserData, MM_INJECTED_MARK);  // the local-input tap skips it
  CGEventPost(kCGHIDEventTap, e);
  CFRelease(e);
}

void mouse(CGEventType type, CGMouseButton button, const NativeEvent& ev) {
  CGEventRef e = CGEventCreateMouseEvent(nullptr, type, CGPointMake(ev.x, ev.y), button);
  if (e && ev.clickState > 0) CGEventSetIntegerValueField(e, kCGMouseEventClickState, ev.clickState);
  post(e);
}

void postOne(const NativeEvent& ev) {
  const ButtonEvents b = buttonEvents(ev.button);
  switch (ev.type) {
    case EventType::kAssociateCursor:
      CGAssociateMouseAndMouseCursorPosition(true);
      break;
    case EventType::kMove:
      mouse(kCGEventMouseMoved, kCGMouseButtonLeft, ev);
      break;
    case EventType::kButtonDown:
      mouse(b.down, b.button, ev);
      break;
    case EventType::kButtonUp:
      mouse(b.up, b.button, ev);
      break;
    case EventType::kDrag:
      mouse(b.dragged, b.button, ev);
      break;
    case EventType::kScroll:
      post(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 2, ev.dy, ev.dx));
      break;
    case EventType::kKey: {
      CGEventRef e = CGEventCreateKeyboardEvent(nullptr, ev.keyCode, ev.down);
      if (e && (ev.flags != 0 || ev.setFlags)) CGEventSetFlags(e, static_cast<CGEventFlags>(ev.flags));
      post(e);
      break;
    }
    case EventType::kText:
      for (bool down : {true, false}) {
        CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 0, down);
        if (e) {
          CGEventKeyboardSetUnicodeString(e, static_cast<UniCharCount>(ev.text.size()),
                                          reinterpret_cast<const UniChar*>(ev.text.data()));
        }
        post(e);
      }
      break;
    case EventType::kPause:
      usleep(static_cast<useconds_t>(ev.pauseMs) * 1000);
      break;
  }
}

std::mutex gGestureMu;  // held for a whole gesture

void postGesture(const EventList& events) {
  std::lock_guard g(gGestureMu);
  for (const NativeEvent& e : events) postOne(e);
}

// ---- the current layout's letters

// What the key types with no modifier on the layout `data` (a 'uchr' resource), 0 for nothing
// printable.
char32_t typedBy(const UCKeyboardLayout* layout, uint16_t code) {
  UInt32 deadKeys = 0;
  UniChar chars[4];
  UniCharCount n = 0;
  const OSStatus st = UCKeyTranslate(layout, code, kUCKeyActionDown, 0, LMGetKbdType(),
                                     kUCKeyTranslateNoDeadKeysMask, &deadKeys, 4, &n, chars);
  return st == noErr && n == 1 ? chars[0] : 0;
}

// On the main thread.
KeyLayout readCurrentLayout() {
  KeyLayout layout;
  TISInputSourceRef source = TISCopyCurrentASCIICapableKeyboardLayoutInputSource();
  if (!source) return layout;
  CFDataRef data = static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
  if (data) {
    const auto* uchr = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
    layout = KeyLayout::read([&](uint16_t code) { return typedBy(uchr, code); });
  }
  CFRelease(source);
  return layout;
}

std::mutex gLayoutMu;  // guards gLayout: read by the injecting threads, set on the main thread
std::optional<KeyLayout> gLayout;
// How long a chord waits for the main thread to read the layout; a busy main thread leaves it
// the key table's positions.
constexpr int64_t kLayoutWaitNs = 300 * NSEC_PER_MSEC;

void watchLayoutChanges() {
  [NSDistributedNotificationCenter.defaultCenter
      addObserverForName:(__bridge NSString*)kTISNotifySelectedKeyboardInputSourceChanged
                  object:nil
                   queue:NSOperationQueue.mainQueue
              usingBlock:^(NSNotification*) {
                std::lock_guard g(gLayoutMu);
                gLayout.reset();
              }];
}

// On the main thread: reads the layout and, the first time, starts watching for changes.
void refreshLayout() {
  static bool watching = false;  // main thread only
  if (!watching) watchLayoutChanges();
  watching = true;
  KeyLayout l = readCurrentLayout();
  std::lock_guard g(gLayoutMu);
  gLayout = l;
}

std::optional<KeyLayout> currentLayout() {
  {
    std::lock_guard g(gLayoutMu);
    if (gLayout) return gLayout;
  }
  if (NSThread.isMainThread) {
    refreshLayout();
  } else {
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    dispatch_async(dispatch_get_main_queue(), ^{
      refreshLayout();
      dispatch_semaphore_signal(done);
    });
    dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, kLayoutWaitNs));
  }
  std::lock_guard g(gLayoutMu);
  return gLayout;
}

}  // namespace

extern "C" {

bool mm_ax_is_trusted(void) { return AXIsProcessTrusted() != 0; }

void mm_mouse_location(double* x, double* y) {
  *x = *y = 0;
  CGEventRef e = CGEventCreate(nullptr);
  if (!e) return;
  const CGPoint p = CGEventGetLocation(e);
  CFRelease(e);
  *x = p.x;
  *y = p.y;
}

void mm_mouse_move(double x, double y) { postGesture(platform::input::moveGesture(x, y)); }
void mm_mouse_down(int32_t button, double x, double y) { postGesture(platform::input::downGesture(button, x, y)); }
void mm_mouse_up(int32_t button, double x, double y) { postGesture(platform::input::upGesture(button, x, y)); }
void mm_mouse_drag(int32_t button, double x, double y) { postGesture(platform::input::dragGesture(button, x, y)); }
void mm_mouse_click(int32_t button, double x, double y) { postGesture(platform::input::clickGesture(button, x, y)); }
void mm_mouse_dblclick(int32_t button, double x, double y) {
  postGesture(platform::input::dblclickGesture(button, x, y));
}
void mm_mouse_scroll(int32_t dx, int32_t dy) { postGesture(platform::input::scrollGesture(dx, dy)); }

void mm_key_event(uint16_t code, bool down, uint64_t flags) {
  std::optional<KeyLayout> layout;
  if (platform::input::isLayoutChord(code, flags)) layout = currentLayout();
  postGesture(platform::input::keyGesture(code, down, flags, layout ? &*layout : nullptr));
}

void mm_key_unicode(const uint16_t* units, int32_t count) { postGesture(platform::input::textGesture(units, count)); }

void mm_release_modifiers(void) { postGesture(platform::input::releaseModifiersGesture()); }

}  // extern "C"
