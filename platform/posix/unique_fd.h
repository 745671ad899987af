#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/system_calls.h"

namespace kavrel::posix {

// Owns one file descriptor and closes it once. Moves transfer ownership.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, for callers that must know a write reached the file: false when close(2)
  // reports an error (EINTR aside) or there was nothing to close.
  bool close() {
    const int fd = release();
    return fd >= 0 && (sys::close(fd) == 0 || errno == EINTR);
  }

 private:
  int fd_ = -1;
};

}  // namespace kavrel::posix
