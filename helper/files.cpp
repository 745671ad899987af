#include "helper/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/posix/io.h"
#include "platform/posix/system_calls.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::helper {
namespace {

// Files the helper moves are small rules; anything larger is not one of them.
constexpr size_t maximumCopiedSize = 1 << 20;

// The helper never follows a link at the last step of a path it writes or moves.
posix::UniqueFd openNoFollow(const std::string& path, int flags, mode_t mode = 0) {
  return posix::openAt(AT_FDCWD, path.c_str(), flags | O_NOFOLLOW, mode);
}

// rename(2) replaces a file at `to` in one step; it never replaces a directory with a file.
bool renameReplacing(const std::string& from, const std::string& to) {
  return posix::sys::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

bool replaceAtomically(const std::string& from, const std::string& to) {
  if (renameReplacing(from, to)) return true;
  if (errno != EXDEV) return false;

  posix::UniqueFd source = openNoFollow(from, O_RDONLY | O_NONBLOCK);
  struct stat status {};
  if (!source || fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  std::string content;
  if (posix::readAll(source.get(), content, maximumCopiedSize)) return false;
  if (posix::writeFileAtomically(to, content, status.st_mode & 07777,
                                 posix::FileOwner{status.st_uid, status.st_gid})) {
    return false;
  }
  // The file is in place; a source that cannot be deleted is only a leftover.
  unlink(from.c_str());
  return true;
}

bool setModeAndOwner(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  posix::UniqueFd file = openNoFollow(path, O_RDONLY | O_NONBLOCK);
  struct stat status {};
  return file && fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         posix::sys::fchown(file.get(), owner, group) == 0 &&
         posix::sys::fchmod(file.get(), mode) == 0;
}

bool deleteFile(const std::string& path) {
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

void removeOwnLeftovers(const std::string& folder,
                        const std::function<bool(std::string_view)>& isOwnName) {
  // The folder is one of the system's (whose path may be a link, as /tmp is); what is in it
  // is not followed.
  posix::UniqueFd directory = posix::openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (directory) posix::removeLeftovers(directory.get(), isOwnName, geteuid());
}

bool openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor, which is fd since those below it are open; inherited on
    // purpose, so no close-on-exec.
    const int opened = open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened == fd) continue;
    if (opened >= 0) close(opened);
    return false;
  }
  return true;
}

}  // namespace kavrel::helper
