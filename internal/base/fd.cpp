#include "internal/base/fd.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace base {

Error errnoError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// An eventfd: one descriptor, and a counter that a write can never fill in practice.
Result<WakeFd> WakeFd::create() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail(errnoError("eventfd"));
  return WakeFd(std::move(fd));
}

void WakeFd::wake() const {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

Result<short> waitFd(const Ctx& ctx, int fd, short events, std::optional<TimePoint> deadline) {
  if (auto e = ctx->err()) return fail(*e);
  auto wake = WakeFd::create();
  if (!wake) return fail(wake.error());
  auto cb = ctx->onDone([&w = *wake] { w.wake(); });
  if (ctx->deadline() && (!deadline || *ctx->deadline() < *deadline)) deadline = ctx->deadline();
  pollfd fds[2] = {{fd, events, 0}, {wake->fd(), POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError("poll"));
    }
    if (fds[1].revents) {
      if (auto e = ctx->err()) return fail(*e);
    }
    if (fds[0].revents) return fds[0].revents;
    if (n == 0 || (deadline && SteadyClock::now() >= *deadline)) {
      if (auto e = ctx->err()) return fail(*e);
      // The context's own deadline may pass here a moment before its timer marks it done.
      if (ctx->deadline() && SteadyClock::now() >= *ctx->deadline()) return fail(kDeadlineExceeded);
      return fail("i/o timeout");
    }
  }
}

}  // namespace base
