/*
 * Wraps descriptor, file and process calls so that interrupted reads, writes, opens and receives
 * are retried and failures come back as values. Reading a file goes through openAt() and
 * readAll(). Replacing one writes a randomly named auxiliary file beside the target and renames it
 * into place, so a reader sees the old content or the new, not a part. isAuxiliaryName()
 * recognises such names, and removeLeftovers() deletes the files that a caller's test picks out.
 */
#include "platform/posix/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/posix/system_calls.h"

namespace kavrel::posix {

// Must be called before anything else can change errno.
std::error_code lastError() {
  return {errno, std::system_category()};
}

std::string errorText(int error) {
  return std::error_code(error, std::system_category()).message();
}

std::string signalText(int signal) {
  // Null for a number without a description, which then reads like "signal 99".
  const char* text = ::sigdescr_np(signal);
  return text != nullptr ? text : "signal " + std::to_string(signal);
}

// A write may take only part of the data, so the loop drops what was taken and goes on. After an
// error, part of the data may already be written.
std::error_code writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = sys::write(fd, data.data(), data.size());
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
    // The extra byte lets one read take the whole file: for 100000 bytes under a larger limit the
    // step is 100001, and the next read finds the end. The size is only a hint, as the file may
    // grow meanwhile.
    step = std::max(step, std::min(static_cast<std::size_t>(status.st_size), limit) + 1);
  }
  for (;;) {
    const std::size_t used = out.size();
    // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
    const std::size_t left = limit - used;
    // With the largest possible limit and nothing read yet, left + 1 would wrap to 0, and a read
    // of no bytes would pass for the end of the file.
    const std::size_t room = std::min(step, left == SIZE_MAX ? left : left + 1);
    out.resize(used + room);
    const ssize_t n = ::read(fd, out.data() + used, room);
    // Cuts the string back to what arrived. A failed read counts as 0, so an interrupted one keeps
    // the earlier bytes.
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
NamedReceive receiveNamed(int fd, std::span<std::byte> into, int flags,
                          std::vector<UniqueFd>* descriptors) {
  // Room for the writer and a few descriptors: more of them only sets MSG_CTRUNC, and the
  // kernel closes what did not fit.
  constexpr std::size_t maxDescriptors = 16;
  alignas(
      cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(maxDescriptors * sizeof(int))];
  iovec data{.iov_base = into.data(), .iov_len = into.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  NamedReceive received;
  do {
    // Set anew for each attempt, because recvmsg() uses these fields for its results too.
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    received.size = ::recvmsg(fd, &message, flags | MSG_CMSG_CLOEXEC);
  } while (received.size < 0 && errno == EINTR);
  if (received.size < 0) return received;
  received.truncated = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr;
       entry = CMSG_NXTHDR(&message, entry)) {
    if (entry->cmsg_level != SOL_SOCKET) continue;
    if (entry->cmsg_type == SCM_CREDENTIALS && entry->cmsg_len == CMSG_LEN(sizeof(ucred))) {
      // Copied out with memcpy, as control data need not be aligned for the type it holds.
      ucred writer;
      std::memcpy(&writer, CMSG_DATA(entry), sizeof writer);
      received.writer = writer;
    } else if (entry->cmsg_type == SCM_RIGHTS) {
      received.carriedDescriptors = true;
      // The length includes the header: with a 16-byte header, 24 bytes carry two descriptors of 4
      // bytes.
      const std::size_t count = (entry->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t k = 0; k < count; ++k) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(entry) + k * sizeof(int), sizeof passed);
        // Received descriptors are already open in this process, so each is either handed to the
        // caller or closed; otherwise it would leak.
        if (descriptors != nullptr) {
          descriptors->emplace_back(passed);
        } else {
          ::close(passed);
        }
      }
    }
  }
  return received;
}

int pidfdOpen(pid_t pid) {
  if (failureInjected(Call::pidfdOpen)) return -1;
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

int pidfdSendSignal(int pidfd, int signal) {
  if (failureInjected(Call::pidfdSignal)) return -1;
  // With no signal information given, the kernel fills it in as for kill(). The pidfd keeps naming
  // the same process even if its number is reused.
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::error_code readFile(const std::string& path, std::string& out, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then checked on the open descriptor,
  // so it is that of the file being read.
  UniqueFd fd = openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return lastError();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return lastError();
  if (!S_ISREG(st.st_mode)) return {EINVAL, std::system_category()};
  return readAll(fd.get(), out, limit);
}

std::string randomUuidText() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[UUID_STR_LEN];
  uuid_unparse_upper(uuid, text);
  return text;
}

// Accepts upper-case digits only, the form randomUuidText() produces.
bool isUuidText(std::string_view text) {
  if (text.size() != uuidTextLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool isAuxiliaryName(std::string_view name, std::string_view of) {
  // For "job.plist" the name is ".job.plist." and a UUID. The length is compared first, which
  // keeps front() and the substr() calls in range.
  return name.size() == 1 + of.size() + 1 + uuidTextLength && name.front() == '.' &&
         name.substr(1, of.size()) == of && name[1 + of.size()] == '.' &&
         isUuidText(name.substr(2 + of.size()));
}

std::error_code writeFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                                    std::optional<FileOwner> owner, Existing existing) {
  const std::size_t slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::string auxiliary =
      path.substr(0, nameStart) + "." + path.substr(nameStart) + "." + randomUuidText();
  // The file starts readable by its owner alone and gets its final mode below. O_EXCL refuses a
  // name that already exists, symbolic links included.
  UniqueFd fd = openAt(AT_FDCWD, auxiliary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return lastError();
  std::error_code error;
  // Owner before mode: changing the owner may clear mode bits.
  if (owner && sys::fchown(fd.get(), owner->uid, owner->gid) != 0) error = lastError();
  if (!error && sys::fchmod(fd.get(), mode) != 0) error = lastError();
  if (!error) error = writeAll(fd.get(), data);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (!error && sys::fsync(fd.get()) != 0) error = lastError();
  // close() stands first so that it runs even after an earlier error, which is still the one
  // reported.
  if (!fd.close() && !error) error = lastError();
  if (!error) {
    const int renamed =
        existing == Existing::replace
            ? sys::rename(auxiliary.c_str(), path.c_str())
            : sys::renameat2(AT_FDCWD, auxiliary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (renamed != 0) error = lastError();
  }
  if (error) ::unlink(auxiliary.c_str());
  return error;
}

void removeLeftovers(int folder, const std::function<bool(std::string_view)>& isOwnName,
                     uid_t owner) {
  // The listing gets a descriptor of its own; `folder` stays for the calls by name.
  const int listed = fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return;
  // From here closedir() also closes `listed`. If fdopendir() fails, the descriptor still belongs
  // to this function.
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(listed), closedir);
  if (!entries) {
    close(listed);
    return;
  }
  while (const dirent* entry =
             readdir(entries.get())) {  // NOLINT(concurrency-mt-unsafe): own stream
    if (!isOwnName(entry->d_name)) continue;
    struct stat status {};
    // A symbolic link is judged itself, not by its target, and so is skipped as no regular file.
    if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(status.st_mode) || status.st_uid != owner) continue;
    unlinkat(folder, entry->d_name, 0);
  }
}

std::error_code makeDirectories(const std::string& path, mode_t mode) {
  // "/a/b" gives "/a" and then the whole path. The search starts at 1 to pass over the root's
  // slash.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return lastError();
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  // EEXIST above may also mean a file of that name, so the end result is checked here. A symbolic
  // link to a directory passes, since stat() follows it.
  if (::stat(path.c_str(), &st) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::system_category()};
  return {};
}

}  // namespace kavrel::posix
