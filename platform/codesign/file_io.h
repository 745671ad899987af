#pragma once

// The few file operations this library needs, wrapped once: close-on-exec, EINTR retried,
// short reads completed.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace kavrel::codesign::io {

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
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// openat(2) with O_CLOEXEC added and EINTR retried; -1 with errno on failure.
UniqueFd openAt(int directory, const char* path, int flags, mode_t mode = 0);

// Reads exactly buffer.size() bytes at offset; false on error or end of file.
bool preadExactly(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);

// Reads from fd to its end, at most limit bytes; false on error or when there is more.
bool readAll(int fd, std::string& contents, std::size_t limit);

// readAll of the file at path below directory.
bool readSmallFile(int directory, const char* path, std::string& contents, std::size_t limit);

// pidfd_open(2) with close-on-exec; -1 with errno on failure.
int pidfdOpen(pid_t pid);
// pidfd_send_signal(2); 0 sends nothing but tells whether the process is alive.
int pidfdSendSignal(int pidfd, int signal);

// strerror(3) text of an errno value, safe on any thread.
std::string errorText(int error);

// Writes everything; false on error.
bool writeAll(int fd, std::span<const std::uint8_t> bytes);

}  // namespace kavrel::codesign::io
