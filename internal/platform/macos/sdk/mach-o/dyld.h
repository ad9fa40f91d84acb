// The dynamic loader's query of the running program's path (dyld(3)).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 with the path in buf; -1 when buf is too small, with *bufsize set to the size needed.
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#ifdef __cplusplus
}
#endif
