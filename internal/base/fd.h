// File descriptors: ownership and cancellable waits.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace base {

// Owns one descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The two ends of a pipe, both close-on-exec from the start where the system can (Linux), else
// right after creation; non-blocking when asked.
struct PipeEnds {
  UniqueFd read, write;
};
Result<PipeEnds> makePipe(bool nonBlocking = false);

// A descriptor that poll() sees readable once wake() has been called: how a cancel on another
// thread reaches a thread blocked in poll. Stays readable (it is never drained). The only
// place that knows what kind of descriptor this is on the system at hand.
class WakeFd {
 public:
  WakeFd() = default;  // empty: create() makes a usable one
  // An eventfd on Linux, else createPipe().
  static Result<WakeFd> create();
  // The portable kind: a non-blocking pipe, polled at its read end. Once the pipe is full a
  // wake writes nothing, and the descriptor is readable all the same.
  static Result<WakeFd> createPipe();
  explicit operator bool() const { return static_cast<bool>(fd_); }
  // For poll(), with POLLIN.
  int fd() const { return fd_.get(); }
  // From any thread, any number of times; never blocks.
  void wake() const;

 private:
  WakeFd(UniqueFd fd, UniqueFd writeEnd) : fd_(std::move(fd)), writeEnd_(std::move(writeEnd)) {}
  UniqueFd fd_;
  UniqueFd writeEnd_;  // a pipe's; empty for an eventfd, which is written where it is polled
};

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT), the context ends (its error is
// returned) or `deadline` passes ("i/o timeout"). Returns the poll revents. A cancel wakes
// the wait at once through a WakeFd registered on the context.
Result<short> waitFd(const Ctx& ctx, int fd, short events, std::optional<TimePoint> deadline = std::nullopt);

// "text: strerror(errno)" for the current errno.
Error errnoError(const char* what);

}  // namespace base
