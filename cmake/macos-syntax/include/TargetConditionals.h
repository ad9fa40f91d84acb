// Stand-in of the macOS syntax pass (scripts/check-macos-syntax): the target macros of an Apple
// SDK, as they read for a macOS program (libraries such as GoogleTest and RE2 test them).
#ifndef MACOS_SYNTAX_TARGET_CONDITIONALS_H
#define MACOS_SYNTAX_TARGET_CONDITIONALS_H
#define TARGET_OS_MAC 1
#define TARGET_OS_OSX 1
#define TARGET_OS_IPHONE 0
#define TARGET_OS_IOS 0
#define TARGET_OS_TV 0
#define TARGET_OS_WATCH 0
#define TARGET_OS_SIMULATOR 0
#define TARGET_OS_MACCATALYST 0
#define TARGET_CPU_X86_64 __x86_64__ + 0
#define TARGET_CPU_ARM64 __aarch64__ + 0
#endif
