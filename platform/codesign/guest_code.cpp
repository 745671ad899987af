#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>

#include "platform/codesign/code_internal.h"

namespace kavrel::codesign {
namespace {

constexpr std::size_t maxStatusSize = std::size_t{64} * 1024;
constexpr std::size_t maxMapsSize = std::size_t{16} * 1024 * 1024;

template <typename Number>
bool parseNumber(std::string_view text, Number& value, int base = 10) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size();
}

// The value of "Key:\t…" in a /proc status-style file.
std::string_view field(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      return line;
    }
    at = end + 1;
  }
  return {};
}

// True when the pidfd names a live process whose pid is pid. The process cannot have been
// replaced by another with the same pid while it is alive, so anything opened under
// /proc/<pid> before this check belongs to it.
bool pidfdNamesProcess(int pidfd, pid_t pid) {
  if (io::pidfdSendSignal(pidfd, 0) != 0) return false;
  std::string info;
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  if (!io::readSmallFile(AT_FDCWD, path.c_str(), info, maxStatusSize)) return false;
  pid_t named = 0;
  return parseNumber(field(info, "Pid"), named) && named == pid;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Root-owned and writable by nobody else: only root can have put it there or change it.
bool isRootControlled(const struct stat& status) {
  return status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Files a process may map code from besides its own executable. Folders already found
// trustworthy during this one check are remembered, so a library folder is looked at once
// per check rather than once per library.
class SystemLibraries {
 public:
  bool contains(std::string_view path, dev_t device, ino_t inode) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
      return false;
    }
    const std::string file(path);
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_dev != device || status.st_ino != inode || !isRootControlled(status)) {
      return false;
    }
    // Every folder from the file's up to the root.
    std::size_t slash = file.rfind('/');
    while (slash != std::string::npos) {
      std::string folder = slash == 0 ? "/" : file.substr(0, slash);
      if (!folderIsTrusted(folder)) return false;
      if (slash == 0) break;
      slash = file.rfind('/', slash - 1);
    }
    return true;
  }

 private:
  bool folderIsTrusted(const std::string& folder) {
    for (const std::string& known : trusted_) {
      if (known == folder) return true;
    }
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !isRootControlled(status)) {
      return false;
    }
    trusted_.push_back(folder);
    return true;
  }

  std::vector<std::string> trusted_;
};

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode   path".
struct Mapping {
  bool executable = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string_view path;
};

bool nextToken(std::string_view& line, std::string_view& token) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  const std::size_t end = line.find(' ');
  token = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return !token.empty();
}

bool parseMapping(std::string_view line, Mapping& mapping) {
  std::string_view range, permissions, offset, device, inode;
  if (!nextToken(line, range) || !nextToken(line, permissions) || !nextToken(line, offset) ||
      !nextToken(line, device) || !nextToken(line, inode) || permissions.size() != 4) {
    return false;
  }
  const std::size_t colon = device.find(':');
  unsigned int major = 0, minor = 0;
  unsigned long number = 0;
  if (colon == std::string_view::npos || !parseNumber(device.substr(0, colon), major, 16) ||
      !parseNumber(device.substr(colon + 1), minor, 16) || !parseNumber(inode, number)) {
    return false;
  }
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  mapping.executable = permissions[2] == 'x';
  mapping.device = makedev(major, minor);
  mapping.inode = static_cast<ino_t>(number);
  mapping.path = line;
  return true;
}

// Code the kernel itself maps into every process.
bool isKernelMapping(const Mapping& mapping) {
  return mapping.inode == 0 && (mapping.path == "[vdso]" || mapping.path == "[vsyscall]");
}

// Every executable mapping is the signed executable, a system library or the kernel's.
Status checkMappings(int processDirectory, const struct stat& executable) {
  std::string maps;
  if (!io::readSmallFile(processDirectory, "maps", maps, maxMapsSize)) return Status::noSuchCode;
  SystemLibraries libraries;
  std::string_view text = maps;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    Mapping mapping;
    if (!parseMapping(line, mapping)) return Status::guestInvalid;
    if (!mapping.executable || isKernelMapping(mapping)) continue;
    if (mapping.inode != 0 && mapping.device == executable.st_dev &&
        mapping.inode == executable.st_ino) {
      continue;
    }
    // Anonymous executable memory, or code from a file anyone but root could have written.
    if (mapping.inode == 0 || !libraries.contains(mapping.path, mapping.device, mapping.inode)) {
      return Status::guestInvalid;
    }
  }
  return Status::success;
}

// No thread of the process has a tracer: a tracer of any thread can change the code of all.
Status checkNotTraced(int processDirectory) {
  io::UniqueFd tasks = io::openAt(processDirectory, "task", O_RDONLY | O_DIRECTORY);
  if (!tasks) return Status::noSuchCode;
  DIR* directory = ::fdopendir(tasks.get());
  if (directory == nullptr) return Status::internalError;
  const int tasksFd = tasks.release();  // closedir closes it
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{directory};
  std::string status;
  int threads = 0;
  errno = 0;
  // readdir races only with other users of the same stream, and this one is ours.
  while (const dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string(entry->d_name) + "/status";
    // A thread that ended since the listing was read has no status any more.
    if (!io::readSmallFile(tasksFd, path.c_str(), status, maxStatusSize)) continue;
    int tracer = -1;
    if (!parseNumber(field(status, "TracerPid"), tracer)) return Status::internalError;
    if (tracer != 0) return Status::guestInvalid;
    ++threads;
  }
  if (errno != 0) return Status::internalError;
  return threads > 0 ? Status::success : Status::noSuchCode;
}

// The process still runs the executable the guest was found with.
Status checkExecutable(const Code::State& code) {
  struct stat running {};
  if (::fstatat(code.processDirectory.get(), "exe", &running, 0) != 0) return Status::noSuchCode;
  if (!sameFile(running, code.executable->status)) return Status::guestInvalid;
  if (code.pidfd && io::pidfdSendSignal(code.pidfd.get(), 0) != 0) {
    return Status::noSuchCode;
  }
  return Status::success;
}

}  // namespace

pid_t Code::processIdentifier() const {
  return state_ ? state_->pid : 0;
}

Status copyGuestWithAttributes(const GuestAttributes& attributes, Flags flags, Code& guest) {
  if (flags != kSecCSDefaultFlags || attributes.pid <= 0) return Status::invalidArgument;
  auto state = std::make_shared<Code::State>();
  state->pid = attributes.pid;
  const std::string path = "/proc/" + std::to_string(attributes.pid);
  state->processDirectory = io::openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
  if (!state->processDirectory) return Status::noSuchCode;
  if (attributes.pidfd >= 0) {
    state->pidfd = io::UniqueFd(::fcntl(attributes.pidfd, F_DUPFD_CLOEXEC, 0));
    if (!state->pidfd) return errno == EBADF ? Status::invalidArgument : Status::internalError;
    if (!pidfdNamesProcess(state->pidfd.get(), attributes.pid)) return Status::noSuchCode;
  }
  // A zombie or a kernel thread has no executable.
  io::UniqueFd executable = io::openAt(state->processDirectory.get(), "exe", O_RDONLY | O_NOCTTY);
  if (!executable) return Status::noSuchCode;
  char target[PATH_MAX];
  const ssize_t length = ::readlinkat(state->processDirectory.get(), "exe", target, sizeof target);
  std::string name = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
  if (Status status = openStaticCode(std::move(executable), std::move(name), state->executable);
      status != Status::success) {
    return status;
  }
  guest.state_ = std::move(state);
  return Status::success;
}

Status checkValidity(const Code& code, Flags flags, const Requirement* requirement,
                     const Anchors& anchors) {
  if (code.empty() || anchors.empty() || flags != kSecCSDefaultFlags ||
      (requirement != nullptr && requirement->empty())) {
    return Status::invalidArgument;
  }
  const Code::State& state = *code.state();
  const int process = state.processDirectory.get();
  Status status = checkExecutable(state);
  if (status == Status::success) status = checkNotTraced(process);
  if (status == Status::success) status = checkMappings(process, state.executable->status);
  if (status != Status::success) return status;
  StaticCode executable;
  status = copyStaticCode(code, kSecCSDefaultFlags, executable);
  if (status == Status::success) {
    status = checkValidity(executable, kSecCSDefaultFlags, requirement, anchors);
  }
  if (status != Status::success) return status;
  // It may have started another program while its file was being judged.
  return checkExecutable(state);
}

Status copyStaticCode(const Code& code, Flags flags, StaticCode& staticCode) {
  if (code.empty() || flags != kSecCSDefaultFlags) return Status::invalidArgument;
  staticCode.state_ = code.state()->executable;
  return Status::success;
}

}  // namespace kavrel::codesign
