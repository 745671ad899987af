#include "platform/osa/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::osa {

ReadStatus readFile(const std::string& path, std::size_t maxSize, std::string& contents,
                    std::string& failure) {
  contents.clear();
  const posix::UniqueFd fd =
      posix::openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    const int error = errno;
    failure = posix::errorText(error);
    if (error == ENOENT || error == ENOTDIR) return ReadStatus::NoSuchFile;
    if (error == EACCES || error == EPERM) return ReadStatus::NoPermission;
    return ReadStatus::Failed;
  }
  ReadStatus status = ReadStatus::Read;
  struct stat info {};
  std::error_code readError;
  if (::fstat(fd.get(), &info) != 0) {
    failure = posix::errorText(errno);
    status = ReadStatus::Failed;
  } else if (!S_ISREG(info.st_mode)) {
    failure = "not a regular file";
    status = ReadStatus::NotRegularFile;
  } else if (static_cast<std::size_t>(info.st_size) > maxSize) {
    failure = "file too large";
    status = ReadStatus::TooLarge;
  } else if ((readError = posix::readAll(fd.get(), contents, maxSize))) {
    const int error = readError.value();
    failure = posix::errorText(error);
    status = error == EFBIG      ? ReadStatus::TooLarge
             : (error == EISDIR) ? ReadStatus::NotRegularFile
                                 : ReadStatus::Failed;
  }
  if (status != ReadStatus::Read) contents.clear();
  return status;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                         std::string& failure) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    failure = posix::errorText(EISDIR);
    return false;
  }
  std::string temporary = folder + (folder.ends_with('/') ? "" : "/") + "." + name + ".XXXXXX";
  posix::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) {
    failure = posix::errorText(errno);
    return false;
  }
  bool written =
      !posix::writeAll(fd.get(), bytes) && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
  int error = written ? 0 : errno;
  if (!fd.close() && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    failure = posix::errorText(error);
  }
  return written;
}

}  // namespace kavrel::osa
