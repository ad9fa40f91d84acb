// Text input sources: the keyboard layout the user has selected, and its properties.
#pragma once
#include <CoreFoundation/CoreFoundation.h>

MM_SDK_BEGIN

typedef struct __TISInputSource* TISInputSourceRef;

// The current keyboard layout that can type ASCII (the one shortcuts use while a non-Latin
// layout is selected); the caller releases it.
TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource(void);
// A property of the source, owned by the source (not retained for the caller).
void* TISGetInputSourceProperty(TISInputSourceRef inputSource, CFStringRef propertyKey);

// The layout's 'uchr' data (a CFDataRef) for UCKeyTranslate.
extern const CFStringRef kTISPropertyUnicodeKeyLayoutData;
// Posted to the distributed notification center when the selected input source changes.
extern const CFStringRef kTISNotifySelectedKeyboardInputSourceChanged;

MM_SDK_END
