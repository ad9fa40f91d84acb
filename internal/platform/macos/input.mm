// Input injection on macOS: CoreGraphics events posted to the HID event tap. Every event is
// created without a source, posted and released at once; one that cannot be created is skipped.
#include <ApplicationServices/ApplicationServices.h>
#include <unistd.h>

#include "internal/platform/api/input.h"
#include "internal/platform/api/local_input.h"

namespace {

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

// clickState 0 leaves the field unset.
void mouse(CGEventType type, CGMouseButton button, double x, double y, int64_t clickState) {
  CGEventRef e = CGEventCreateMouseEvent(nullptr, type, CGPointMake(x, y), button);
  if (e && clickState > 0) CGEventSetIntegerValueField(e, kCGMouseEventClickState, clickState);
  post(e);
}

// The visible cursor follows the synthesised pointer.
void associate() { CGAssociateMouseAndMouseCursorPosition(true); }

void moveTo(double x, double y) { mouse(kCGEventMouseMoved, kCGMouseButtonLeft, x, y, 0); }

void clickOnce(const ButtonEvents& b, double x, double y, int64_t state) {
  mouse(b.down, b.button, x, y, state);
  usleep(10000);
  mouse(b.up, b.button, x, y, state);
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

void mm_mouse_move(double x, double y) {
  associate();
  moveTo(x, y);
}

void mm_mouse_down(int32_t button, double x, double y) {
  associate();
  moveTo(x, y);
  const ButtonEvents b = buttonEvents(button);
  mouse(b.down, b.button, x, y, 1);
}

void mm_mouse_up(int32_t button, double x, double y) {
  const ButtonEvents b = buttonEvents(button);
  mouse(b.up, b.button, x, y, 1);
}

void mm_mouse_drag(int32_t button, double x, double y) {
  associate();
  const ButtonEvents b = buttonEvents(button);
  mouse(b.dragged, b.button, x, y, 0);
}

void mm_mouse_click(int32_t button, double x, double y) {
  associate();
  moveTo(x, y);
  clickOnce(buttonEvents(button), x, y, 1);
}

void mm_mouse_dblclick(int32_t button, double x, double y) {
  associate();
  moveTo(x, y);
  const ButtonEvents b = buttonEvents(button);
  clickOnce(b, x, y, 1);
  usleep(30000);
  clickOnce(b, x, y, 2);
}

void mm_mouse_scroll(int32_t dx, int32_t dy) {
  post(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitPixel, 2, dy, dx));
}

void mm_key_event(uint16_t code, bool down, uint64_t flags) {
  CGEventRef e = CGEventCreateKeyboardEvent(nullptr, code, down);
  if (e && flags != 0) CGEventSetFlags(e, static_cast<CGEventFlags>(flags));
  post(e);
}

void mm_key_unicode(const uint16_t* units, int32_t count) {
  if (!units || count < 1) return;
  for (bool down : {true, false}) {
    CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 0, down);
    if (e) CGEventKeyboardSetUnicodeString(e, count, reinterpret_cast<const UniChar*>(units));
    post(e);
  }
}

void mm_release_modifiers(void) {
  for (CGKeyCode code : {56, 60, 59, 62, 58, 61, 55, 54}) {
    CGEventRef e = CGEventCreateKeyboardEvent(nullptr, code, false);
    if (e) CGEventSetFlags(e, 0);
    post(e);
  }
}

}  // extern "C"
