#include "platform/codesign/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/io.h"

namespace kavrel::codesign::io {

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
  // Files in /proc report no size, so this reads to the end rather than trusting fstat.
  posix::UniqueFd fd = posix::openAt(directory, path, O_RDONLY | O_NOCTTY);
  return fd && !posix::readAll(fd.get(), contents, limit);
}

}  // namespace kavrel::codesign::io
