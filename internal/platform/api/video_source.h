// Native capture-and-encode source: C entry points (one implementation per platform:
// webrtc/source_linux.cpp over the screen capture's seam on Linux, native code on macOS) and
// the callbacks they make into the stream module.
#pragma once

#include <stdint.h>

extern "C" {

// 1 where the display and the H.264 encoder can be used, else 0.
int mmws_supported(void);
// Starts capturing the main display at `fps`, scaled to at most `maxWidth` pixels wide, and
// encoding it at `bitrate` bits/s; frames go to mmwsOnFrame(handle, ...) on the encoder's own
// thread. Returns the capture object, or null with a UTF-8 message in err (truncated to errSize,
// always zero-terminated; nothing written when err is null or errSize < 1).
void* mmws_capture_start(int fps, int maxWidth, int bitrate, uint64_t handle, char* err, int errSize);
// mmws_capture_start of one display: an id of mm_display_list (display.h), null or empty for
// the main one; an unknown id fails.
void* mmws_capture_start_on(const char* displayId, int fps, int maxWidth, int bitrate, uint64_t handle, char* err,
                            int errSize);
void mmws_force_key(void* capture);
void mmws_set_bitrate(void* capture, int bitsPerSecond);
// Stops capture, drains the encoder and frees the object; no callback follows its return.
void mmws_stop(void* capture);

// Callbacks into the stream module; a handle that is no longer registered is ignored.
void mmwsOnFrame(uint64_t handle, const void* data, int length, int isKey, int64_t ptsMicros);
void mmwsOnStop(uint64_t handle);
}
