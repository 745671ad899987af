#include "helper/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>

namespace kavrel::helper {
namespace {

// Files the helper moves are small rules; anything larger is not one of them.
constexpr size_t maximumCopiedSize = 1 << 20;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool closeNow() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 || errno == EINTR;
  }

 private:
  int fd_;
};

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool readAll(int fd, std::string& out) {
  char buffer[8192];
  while (true) {
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buffer, static_cast<size_t>(count));
    if (out.size() > maximumCopiedSize) return false;
  }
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
  FileDescriptor file(openRetrying(auxiliary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (file.get() < 0) return false;
  // Owner before mode: changing the owner may clear mode bits.
  const bool written = fchown(file.get(), owner, group) == 0 && fchmod(file.get(), mode) == 0 &&
                       writeAll(file.get(), bytes) && fsync(file.get()) == 0 && file.closeNow();
  if (!written || !renameWithoutReplacing(auxiliary, path)) {
    unlink(auxiliary.c_str());
    return false;
  }
  return true;
}

bool moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (renameWithoutReplacing(from, to)) return true;
  if (errno != EXDEV) return false;

  FileDescriptor source(openRetrying(from.c_str(), O_RDONLY | O_NONBLOCK));
  struct stat status {};
  if (source.get() < 0 || fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  std::string content;
  if (!readAll(source.get(), content)) return false;
  if (!writeFileAtomically(to, content, status.st_mode & 07777, status.st_uid, status.st_gid)) {
    return false;
  }
  // The file is in place; a source that cannot be deleted is only a leftover.
  unlink(from.c_str());
  return true;
}

bool setModeAndOwner(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  FileDescriptor file(openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK));
  struct stat status {};
  return file.get() >= 0 && fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         fchown(file.get(), owner, group) == 0 && fchmod(file.get(), mode) == 0;
}

bool deleteFile(const std::string& path) {
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace kavrel::helper
