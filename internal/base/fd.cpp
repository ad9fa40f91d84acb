#include "internal/base/fd.h"

#include <fcntl.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace base {

Error errnoError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

Result<PipeEnds> makePipe(bool nonBlocking) {
  int p[2];
#ifdef __linux__
  if (::pipe2(p, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)) != 0) return fail(errnoError("pipe"));
  return PipeEnds{UniqueFd(p[0]), UniqueFd(p[1])};
#else
  // A spawn on another thread between pipe() and fcntl() could inherit the ends: our own spawns
  // pass on only what they are given (base::Process), which leaves other libraries' spawns.
  if (::pipe(p) != 0) return fail(errnoError("pipe"));
  PipeEnds ends{UniqueFd(p[0]), UniqueFd(p[1])};
  for (int fd : {p[0], p[1]}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(errnoError("fcntl"));
    if (nonBlocking && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return fail(errnoError("fcntl"));
    }
  }
  return ends;
#endif
}

Result<WakeFd> WakeFd::create() {
#ifdef __linux__
  // One descriptor, and a counter that a write can never fill in practice.
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail(errnoError("eventfd"));
  return WakeFd(std::move(fd), UniqueFd());
#else
  return createPipe();
#endif
}

Result<WakeFd> WakeFd::createPipe() {
  auto ends = makePipe(/*nonBlocking=*/true);
  if (!ends) return fail(ends.error());
  return WakeFd(std::move(ends->read), std::move(ends->write));
}

void WakeFd::wake() const {
  if (writeEnd_) {
    const char one = 1;
    [[maybe_unused]] auto n = ::write(writeEnd_.get(), &one, 1);  // EAGAIN: full, so readable already
    return;
  }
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
