// Stand-in of the macOS syntax pass (scripts/check-macos-syntax): macOS has no <sys/timerfd.h>.
#error "<sys/timerfd.h> is Linux-only: keep it in internal/platform/linux or behind #ifdef __linux__"
