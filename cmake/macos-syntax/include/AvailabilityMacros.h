// Stand-in of the macOS syntax pass (scripts/check-macos-syntax): the deployment target as an
// Apple SDK states it.
#ifndef MACOS_SYNTAX_AVAILABILITY_MACROS_H
#define MACOS_SYNTAX_AVAILABILITY_MACROS_H
#define MAC_OS_X_VERSION_MIN_REQUIRED __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__
#define MAC_OS_X_VERSION_MAX_ALLOWED __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__
#endif
