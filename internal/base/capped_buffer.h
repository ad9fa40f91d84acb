// An output sink with a byte limit, for what a child process or a peer writes to us.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Keeps the first `cap` bytes appended and drops the rest, yet every append reports the whole
// input as taken: a child producing too much is never blocked or failed on its output. Not
// thread-safe.
class CappedBuffer {
 public:
  explicit CappedBuffer(size_t cap) : cap_(cap) {}

  size_t append(std::string_view bytes) {
    const size_t kept = std::min(bytes.size(), cap_ - buf_.size());
    buf_.append(bytes.substr(0, kept));
    if (kept < bytes.size()) dropped_ = true;
    return bytes.size();
  }

  size_t size() const { return buf_.size(); }
  size_t cap() const { return cap_; }
  // Whether anything appended went beyond the cap.
  bool dropped() const { return dropped_; }
  std::string_view view() const { return buf_; }
  std::string take() && { return std::move(buf_); }

 private:
  std::string buf_;
  size_t cap_;
  bool dropped_ = false;
};

}  // namespace base
