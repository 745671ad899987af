#include "platform/osa/files.h"

#include <cerrno>

#include "platform/posix/io.h"

namespace kavrel::osa {

ReadStatus readFile(const std::string& path, std::size_t maxSize, std::string& contents,
                    std::string& failure) {
  const std::error_code error = posix::readFile(path, contents, maxSize);
  if (!error) return ReadStatus::Read;
  contents.clear();
  switch (error.value()) {
    case ENOENT:
    case ENOTDIR:
      failure = error.message();
      return ReadStatus::NoSuchFile;
    case EACCES:
    case EPERM:
      failure = error.message();
      return ReadStatus::NoPermission;
    case EINVAL:
    case EISDIR:
      failure = "not a regular file";
      return ReadStatus::NotRegularFile;
    case EFBIG:
      failure = "file too large";
      return ReadStatus::TooLarge;
    default:
      failure = error.message();
      return ReadStatus::Failed;
  }
}

}  // namespace kavrel::osa
