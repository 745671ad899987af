#include "platform/osa/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kavrel::osa {

std::string systemError(int error) {
  std::array<char, 256> buffer{};
  // The GNU strerror_r: returns the text, in the buffer or a static string.
  return ::strerror_r(error, buffer.data(), buffer.size());
}

bool readAll(int fd, std::size_t maxSize, std::string& contents) {
  std::array<char, 16384> buffer;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (contents.size() + static_cast<std::size_t>(n) > maxSize) {
      errno = EFBIG;
      return false;
    }
    contents.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ReadStatus readFile(const std::string& path, std::size_t maxSize, std::string& contents,
                    std::string& failure) {
  contents.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    failure = systemError(error);
    if (error == ENOENT || error == ENOTDIR) return ReadStatus::NoSuchFile;
    if (error == EACCES || error == EPERM) return ReadStatus::NoPermission;
    return ReadStatus::Failed;
  }
  ReadStatus status = ReadStatus::Read;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    failure = systemError(errno);
    status = ReadStatus::Failed;
  } else if (!S_ISREG(info.st_mode)) {
    failure = "not a regular file";
    status = ReadStatus::NotRegularFile;
  } else if (static_cast<std::size_t>(info.st_size) > maxSize) {
    failure = "file too large";
    status = ReadStatus::TooLarge;
  } else if (!readAll(fd, maxSize, contents)) {
    const int error = errno;
    failure = systemError(error);
    status = error == EFBIG      ? ReadStatus::TooLarge
             : (error == EISDIR) ? ReadStatus::NotRegularFile
                                 : ReadStatus::Failed;
  }
  ::close(fd);
  if (status != ReadStatus::Read) contents.clear();
  return status;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                         std::string& failure) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    failure = systemError(EISDIR);
    return false;
  }
  std::string temporary = folder + (folder.ends_with('/') ? "" : "/") + "." + name + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    failure = systemError(errno);
    return false;
  }
  bool written = writeAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  int error = written ? 0 : errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    failure = systemError(error);
  }
  return written;
}

}  // namespace kavrel::osa
