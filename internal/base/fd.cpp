#include "internal/base/fd.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace base {

Error errnoError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

Result<short> waitFd(const Ctx& ctx, int fd, short events, std::optional<TimePoint> deadline) {
  if (auto e = ctx->err()) return fail(*e);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail(errnoError("eventfd"));
  auto cb = ctx->onDone([w = wake.get()] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(w, &one, sizeof one);
  });
  if (ctx->deadline() && (!deadline || *ctx->deadline() < *deadline)) deadline = ctx->deadline();
  pollfd fds[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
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
