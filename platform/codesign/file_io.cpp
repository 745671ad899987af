#include "platform/codesign/file_io.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavrel::codesign::io {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // close is not retried on EINTR: the descriptor is gone
  fd_ = fd;
}

UniqueFd openAt(int directory, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(directory, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool preadExactly(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n =
        ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool readSmallFile(int directory, const char* path, std::string& contents, std::size_t limit) {
  UniqueFd fd = openAt(directory, path, O_RDONLY | O_NOCTTY);
  return fd && readAll(fd.get(), contents, limit);
}

bool readAll(int fd, std::string& contents, std::size_t limit) {
  contents.clear();
  // Files in /proc report no size, so read in steps until end of file.
  std::size_t step = 4096;
  for (;;) {
    std::size_t used = contents.size();
    if (used >= limit + 1) return false;
    contents.resize(std::min(used + step, limit + 1));
    ssize_t n = ::read(fd, contents.data() + used, contents.size() - used);
    if (n < 0 && errno == EINTR) {
      contents.resize(used);
      continue;
    }
    if (n < 0) return false;
    contents.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return contents.size() <= limit;
    step *= 2;
  }
}

// Called directly: this C library's <sys/pidfd.h> does not declare them for C++.
int pidfdOpen(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string errorText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kavrel::codesign::io
