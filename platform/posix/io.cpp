#include "platform/posix/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

namespace kavrel::posix {

std::error_code lastError() {
  return {errno, std::system_category()};
}

std::string errorText(int error) {
  return std::error_code(error, std::system_category()).message();
}

std::string signalText(int signal) {
  const char* text = ::sigdescr_np(signal);
  return text != nullptr ? text : "signal " + std::to_string(signal);
}

std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code readAll(int fd, std::string& out, std::size_t limit) {
  out.clear();
  // Straight into the string, in steps as large as the file when its size is known.
  std::size_t step = 16384;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    step = std::max(step, std::min(static_cast<std::size_t>(status.st_size), limit) + 1);
  }
  for (;;) {
    const std::size_t used = out.size();
    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    const std::size_t left = limit - used;
    const std::size_t room = std::min(step, left == SIZE_MAX ? left : left + 1);
    out.resize(used + room);
    const ssize_t n = ::read(fd, out.data() + used, room);
    out.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    if (n == 0) return {};
    if (out.size() > limit) {
      out.clear();
      return {EFBIG, std::system_category()};
    }
  }
}

UniqueFd openAt(int directory, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(directory, path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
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

std::error_code readFile(const std::string& path, std::string& out, std::size_t limit) {
  UniqueFd fd = openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY);
  if (!fd) return lastError();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode)) return {EINVAL, std::system_category()};
  return readAll(fd.get(), out, limit);
}

std::error_code writeFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  std::random_device random;
  std::string temporary = path + ".tmp-" + std::to_string(random()) + std::to_string(random());
  UniqueFd fd = openAt(AT_FDCWD, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return lastError();
  std::error_code error = writeAll(fd.get(), data);
  if (!error && ::fchmod(fd.get(), mode) != 0) error = lastError();
  if (!error && ::fsync(fd.get()) != 0) error = lastError();
  fd.reset();
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = lastError();
  if (error) ::unlink(temporary.c_str());
  return error;
}

std::error_code makeDirectories(const std::string& path, mode_t mode) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return lastError();
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::system_category()};
  return {};
}

}  // namespace kavrel::posix
