// Native side of the foreground-application watch; one implementation per platform
// (window_watch_x11.cpp). Called only through WindowWatchOps.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
// The frontmost application: its pid, name, bundle identifier and executable (each buffer
// cleared, at most size − 1 bytes of valid UTF-8 copied, always terminated). False when
// nothing is in front or it cannot be read.
bool mm_frontmost_app(int64_t* pid, char* name, size_t nameSize, char* bundle, size_t bundleSize, char* exe,
                      size_t exeSize);
// True while the process exists and has not ended (a zombie has ended).
bool mm_is_pid_running(int64_t pid);
// The agent's own bundle identifier into buf (cleared, terminated); false where there is none.
bool mm_own_bundle_id(char* buf, size_t size);
}
