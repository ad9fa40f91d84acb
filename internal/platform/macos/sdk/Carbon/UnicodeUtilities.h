// Key translation: the characters a virtual key types on a 'uchr' keyboard layout.
#pragma once
#include <CoreFoundation/CoreFoundation.h>
#include <MacTypes.h>

MM_SDK_BEGIN

typedef uint32_t OptionBits;
typedef uint16_t UInt16;
typedef uint32_t UInt32;
typedef struct UCKeyboardLayout UCKeyboardLayout;

enum : UInt16 { kUCKeyActionDown = 0, kUCKeyActionUp = 1, kUCKeyActionAutoKey = 2, kUCKeyActionDisplay = 3 };
enum : OptionBits { kUCKeyTranslateNoDeadKeysBit = 0, kUCKeyTranslateNoDeadKeysMask = 1 };

OSStatus UCKeyTranslate(const UCKeyboardLayout* keyLayoutPtr, UInt16 virtualKeyCode, UInt16 keyAction,
                        UInt32 modifierKeyState, UInt32 keyboardType, OptionBits keyTranslateOptions,
                        UInt32* deadKeyState, UniCharCount maxStringLength, UniCharCount* actualStringLength,
                        UniChar unicodeString[]);

MM_SDK_END
