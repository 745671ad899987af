#include "helper/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>

#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::helper {
namespace {

// Files the helper moves are small rules; anything larger is not one of them.
constexpr size_t maximumCopiedSize = 1 << 20;

// The helper never follows a link at the last step of a path it writes or moves.
posix::UniqueFd openNoFollow(const std::string& path, int flags, mode_t mode = 0) {
  return posix::openAt(AT_FDCWD, path.c_str(), flags | O_NOFOLLOW, mode);
}

bool renameWithoutReplacing(const std::string& from, const std::string& to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// `path` with an unpredictable name beside it. The name holds dots, which sudo takes as
// the mark of a file in its drop-in folder that it must skip.
std::string auxiliaryPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, nameStart) + "." + path.substr(nameStart) + "." + randomUuidText();
}

}  // namespace

std::string randomUuidText() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[UUID_STR_LEN];
  uuid_unparse_upper(uuid, text);
  return text;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, uid_t owner,
                         gid_t group) {
  const std::string auxiliary = auxiliaryPath(path);
  posix::UniqueFd file = openNoFollow(auxiliary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return false;
  // Owner before mode: changing the owner may clear mode bits.
  const bool written = fchown(file.get(), owner, group) == 0 && fchmod(file.get(), mode) == 0 &&
                       !posix::writeAll(file.get(), bytes) && fsync(file.get()) == 0 &&
                       file.close();
  if (!written || !renameWithoutReplacing(auxiliary, path)) {
    unlink(auxiliary.c_str());
    return false;
  }
  return true;
}

bool moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameWithoutReplacing(from, to)) return true;
  if (errno != EXDEV) return false;

  posix::UniqueFd source = openNoFollow(from, O_RDONLY | O_NONBLOCK);
  struct stat status {};
  if (!source || fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  std::string content;
  if (posix::readAll(source.get(), content, maximumCopiedSize)) return false;
  if (!writeFileAtomically(to, content, status.st_mode & 07777, status.st_uid, status.st_gid)) {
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
         fchown(file.get(), owner, group) == 0 && fchmod(file.get(), mode) == 0;
}

bool deleteFile(const std::string& path) {
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kavrel::helper
