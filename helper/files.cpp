#include "helper/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <memory>
#include <optional>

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

// rename(2) replaces a file at `to` in one step; it never replaces a directory with a file.
bool renameReplacing(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// `path` with an unpredictable name beside it. The name holds dots, which sudo takes as
// the mark of a file in its drop-in folder that it must skip.
std::string auxiliaryPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(0, nameStart) + "." + path.substr(nameStart) + "." + randomUuidText();
}

// Writes the complete file into an auxiliary file beside `path` and returns that file's
// path; nothing is left on failure.
std::optional<std::string> writeAuxiliary(const std::string& path, std::string_view bytes,
                                          mode_t mode, uid_t owner, gid_t group) {
  const std::string auxiliary = auxiliaryPath(path);
  posix::UniqueFd file = openNoFollow(auxiliary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return std::nullopt;
  // Owner before mode: changing the owner may clear mode bits.
  const bool written = fchown(file.get(), owner, group) == 0 && fchmod(file.get(), mode) == 0 &&
                       !posix::writeAll(file.get(), bytes) && fsync(file.get()) == 0 &&
                       file.close();
  if (!written) {
    unlink(auxiliary.c_str());
    return std::nullopt;
  }
  return auxiliary;
}

}  // namespace

std::string randomUuidText() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[UUID_STR_LEN];
  uuid_unparse_upper(uuid, text);
  return text;
}

bool isUuidText(std::string_view text) {
  if (text.size() != uuidTextLength) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool isAuxiliaryName(std::string_view name, std::string_view of) {
  return name.size() == 1 + of.size() + 1 + uuidTextLength && name.front() == '.' &&
         name.substr(1, of.size()) == of && name[1 + of.size()] == '.' &&
         isUuidText(name.substr(2 + of.size()));
}

bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, uid_t owner,
                         gid_t group) {
  const std::optional<std::string> auxiliary = writeAuxiliary(path, bytes, mode, owner, group);
  if (!auxiliary) return false;
  if (!renameWithoutReplacing(*auxiliary, path)) {
    unlink(auxiliary->c_str());
    return false;
  }
  return true;
}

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
  const std::optional<std::string> auxiliary =
      writeAuxiliary(to, content, status.st_mode & 07777, status.st_uid, status.st_gid);
  if (!auxiliary) return false;
  if (!renameReplacing(*auxiliary, to)) {
    unlink(auxiliary->c_str());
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

void removeOwnLeftovers(const std::string& folder,
                        const std::function<bool(std::string_view)>& isOwnName) {
  // The folder is one of the system's (whose path may be a link, as /tmp is); what is in it
  // is not followed.
  posix::UniqueFd directory = posix::openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!directory) return;
  // The listing gets a descriptor of its own; `directory` stays for the calls by name.
  const int listed = fcntl(directory.get(), F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(listed), closedir);
  if (!entries) {
    close(listed);
    return;
  }
  const uid_t self = geteuid();
  while (const dirent* entry =
             readdir(entries.get())) {  // NOLINT(concurrency-mt-unsafe): own stream
    if (!isOwnName(entry->d_name)) continue;
    struct stat status {};
    if (fstatat(directory.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // In a sticky or root-only folder nobody else can swap an entry of ours between the look
    // and the deletion, and deleting a name never touches what another name of the file holds.
    if (!S_ISREG(status.st_mode) || status.st_uid != self) continue;
    unlinkat(directory.get(), entry->d_name, 0);
  }
}

}  // namespace kavrel::helper
