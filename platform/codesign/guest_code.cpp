#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/codesign/code_internal.h"
#include "platform/codesign/process_maps.h"
#include "platform/posix/proc_status.h"

namespace kavrel::codesign {
namespace {

constexpr std::size_t maxMapsSize = std::size_t{16} * 1024 * 1024;

// The kernel's description of a pidfd's process (PIDFD_GET_INFO, Linux 6.13), declared as
// the kernel defines its first version because this C library's headers predate it.
struct PidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupId;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::int32_t exitCode;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long pidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t pidfdInfoPid = 1;

}  // namespace

// The process cannot have been replaced by another with the same pid while it is alive, so
// anything opened under /proc/<pid> before this check belongs to it.
bool pidfdNamesProcess(int pidfd, pid_t pid, ProcessQueries how) {
  if (how == ProcessQueries::automatic) {
    PidfdInfo info{};
    info.mask = pidfdInfoPid;
    int result;
    do {
      result = ::ioctl(pidfd, pidfdGetInfo, &info);
    } while (result != 0 && errno == EINTR);
    // The pidfd's own pid, as the descriptor's entry below gives it: a pidfd of another of
    // the process's threads has that thread's, though its process (tgid) is the same.
    if (result == 0) return static_cast<pid_t>(info.pid) == pid;
    if (errno != ENOTTY && errno != EINVAL) return false;  // ESRCH: it has ended
  }
  // An older kernel: ask whether it lives, then read its pid from the descriptor's entry.
  if (posix::pidfdSendSignal(pidfd, 0) != 0) return false;
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  const std::optional<posix::ProcStatus> entry = posix::ProcStatus::read(AT_FDCWD, path.c_str());
  return entry && entry->number<pid_t>("Pid") == pid;
}

namespace {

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

// Whether one executable mapping may run in a valid guest: the signed executable, a
// system library or the kernel's own code.
bool isAllowedCode(int processDirectory, const Mapping& mapping, const struct stat& executable,
                   SystemLibraries& libraries) {
  if (isKernelMapping(mapping)) return true;
  // Anonymous executable memory is code that no file vouches for.
  if (!mapping.fileBacked) return false;
  // The entry is named by the mapping's range, in the hexadecimal the maps use.
  char name[64] = "map_files/";
  char* end = name + std::strlen(name);
  end = std::to_chars(end, name + sizeof name - 1, mapping.start, 16).ptr;
  *end++ = '-';
  end = std::to_chars(end, name + sizeof name - 1, mapping.end, 16).ptr;
  *end = '\0';
  struct stat mapped {};
  if (::fstatat(processDirectory, name, &mapped, 0) != 0) return false;
  if (sameFile(mapped, executable)) return true;
  // Otherwise only a file that nobody but root could have written.
  return libraries.contains(mapping.path, mapped.st_dev, mapped.st_ino);
}

// The kernel's query for one mapping at a time (PROCMAP_QUERY, Linux 6.11), declared here
// as the kernel defines it because this C library's headers predate it.
struct ProcmapQuery {
  std::uint64_t size;
  std::uint64_t queryFlags;
  std::uint64_t queryAddress;
  std::uint64_t start;
  std::uint64_t end;
  std::uint64_t flags;
  std::uint64_t pageSize;
  std::uint64_t offset;
  std::uint64_t inode;
  std::uint32_t deviceMajor;
  std::uint32_t deviceMinor;
  std::uint32_t nameSize;
  std::uint32_t buildIdSize;
  std::uint64_t nameAddress;
  std::uint64_t buildIdAddress;
};
static_assert(sizeof(ProcmapQuery) == 104);
constexpr unsigned long procmapQuery = _IOWR('f', 17, ProcmapQuery);
constexpr std::uint64_t queryExecutable = 0x04;
constexpr std::uint64_t queryCoveringOrNext = 0x10;

// Visits the executable mappings only, through the query. nullopt when the kernel has no
// such query; the caller then reads the maps text.
std::optional<Status> checkMappingsByQuery(int processDirectory, int maps,
                                           const struct stat& executable) {
  SystemLibraries libraries;
  char name[PATH_MAX + 32];
  std::uint64_t address = 0;
  for (;;) {
    ProcmapQuery query{};
    query.size = sizeof query;
    query.queryFlags = queryCoveringOrNext | queryExecutable;
    query.queryAddress = address;
    query.nameAddress = reinterpret_cast<std::uintptr_t>(name);
    query.nameSize = sizeof name;
    if (::ioctl(maps, procmapQuery, &query) != 0) {
      if (errno == EINTR) continue;
      if (errno == ENOENT) return Status::success;  // no executable mapping further up
      if (errno == ENOTTY || errno == EINVAL) return std::nullopt;
      // A name too long for the buffer, or the process is gone.
      return errno == ENAMETOOLONG ? Status::guestInvalid : Status::noSuchCode;
    }
    Mapping mapping;
    mapping.executable = true;
    mapping.start = query.start;
    mapping.end = query.end;
    mapping.fileBacked = query.inode != 0;
    mapping.path = query.nameSize > 0 ? std::string_view(name, query.nameSize - 1) : "";
    if (!isAllowedCode(processDirectory, mapping, executable, libraries)) {
      return Status::guestInvalid;
    }
    if (query.end <= address) return Status::guestInvalid;
    address = query.end;
  }
}

Status checkMappingsFromText(int processDirectory, int maps, const struct stat& executable) {
  std::string text;
  if (posix::readAll(maps, text, maxMapsSize)) return Status::noSuchCode;
  SystemLibraries libraries;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    Mapping mapping;
    if (!parseMapping(line, mapping)) return Status::guestInvalid;
    if (mapping.executable && !isAllowedCode(processDirectory, mapping, executable, libraries)) {
      return Status::guestInvalid;
    }
  }
  return Status::success;
}

}  // namespace

// Every executable mapping is the signed executable, a system library or the kernel's.
Status checkMappings(int processDirectory, const struct stat& executable, ProcessQueries how) {
  posix::UniqueFd maps = posix::openAt(processDirectory, "maps", O_RDONLY | O_NOCTTY);
  if (!maps) return Status::noSuchCode;
  if (how == ProcessQueries::automatic) {
    if (std::optional<Status> status =
            checkMappingsByQuery(processDirectory, maps.get(), executable)) {
      return *status;
    }
  }
  return checkMappingsFromText(processDirectory, maps.get(), executable);
}

namespace {

// No thread of the process has a tracer: a tracer of any thread can change the code of all.
Status checkNotTraced(int processDirectory) {
  posix::UniqueFd tasks = posix::openAt(processDirectory, "task", O_RDONLY | O_DIRECTORY);
  if (!tasks) return Status::noSuchCode;
  DIR* directory = ::fdopendir(tasks.get());
  if (directory == nullptr) return Status::internalError;
  const int tasksFd = tasks.release();  // closedir closes it
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{directory};
  int threads = 0;
  errno = 0;
  // readdir races only with other users of the same stream, and this one is ours.
  while (const dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string(entry->d_name) + "/status";
    // A thread that ended since the listing was read has no status any more.
    const std::optional<posix::ProcStatus> status = posix::ProcStatus::read(tasksFd, path.c_str());
    if (!status) continue;
    const std::optional<pid_t> tracer = status->number<pid_t>("TracerPid");
    if (!tracer) return Status::internalError;
    if (*tracer != 0) return Status::guestInvalid;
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
  if (code.pidfd && posix::pidfdSendSignal(code.pidfd.get(), 0) != 0) {
    return Status::noSuchCode;
  }
  return Status::success;
}

// Code signed with the hardened runtime runs protected from the other processes of its
// user: the kernel started it as a set-id program (AT_SECURE in its auxiliary vector), so
// that it was non-dumpable from its first instruction, and it is non-dumpable still, which
// the kernel shows by giving the files of its /proc/<pid> to root (the folder itself always
// shows the effective user; its memory file is what an attacker would open). Neither alone
// is enough: a program that made itself non-dumpable once it ran may have had its memory
// opened before, and one that made itself dumpable again (prctl) is open to its user now.
// A process of root's is open only to root.
Status checkProtected(int processDirectory) {
  struct stat owner {};
  if (::fstatat(processDirectory, "mem", &owner, AT_SYMLINK_NOFOLLOW) != 0) {
    return Status::noSuchCode;
  }
  if (owner.st_uid != 0) return Status::guestUnprotected;
  const std::optional<posix::ProcStatus> status =
      posix::ProcStatus::read(processDirectory, "status");
  if (!status) return Status::noSuchCode;
  const std::optional<uid_t> realUser = status->number<uid_t>("Uid");
  if (!realUser) return Status::internalError;
  if (*realUser == 0) return Status::success;
  std::string auxiliary;
  if (!io::readSmallFile(processDirectory, "auxv", auxiliary, posix::ProcStatus::maxSize)) {
    return Status::guestUnprotected;
  }
  // Pairs of machine words, the last AT_NULL.
  for (std::size_t at = 0; at + 2 * sizeof(std::uint64_t) <= auxiliary.size();
       at += 2 * sizeof(std::uint64_t)) {
    std::uint64_t entry[2];
    std::memcpy(entry, auxiliary.data() + at, sizeof entry);
    if (entry[0] == AT_NULL) break;
    if (entry[0] == AT_SECURE) return entry[1] != 0 ? Status::success : Status::guestUnprotected;
  }
  return Status::guestUnprotected;
}

bool isSignedWithRuntime(const StaticCode::State& code) {
  return code.signature == Status::success &&
         (code.codeDirectory.flags & kSecCodeSignatureRuntime) != 0;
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
  state->processDirectory = posix::openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
  if (!state->processDirectory) return Status::noSuchCode;
  if (attributes.pidfd >= 0) {
    state->pidfd = posix::UniqueFd(::fcntl(attributes.pidfd, F_DUPFD_CLOEXEC, 0));
    if (!state->pidfd) return errno == EBADF ? Status::invalidArgument : Status::internalError;
    if (!pidfdNamesProcess(state->pidfd.get(), attributes.pid, ProcessQueries::automatic)) {
      return Status::noSuchCode;
    }
  }
  // A zombie or a kernel thread has no executable.
  posix::UniqueFd executable =
      posix::openAt(state->processDirectory.get(), "exe", O_RDONLY | O_NOCTTY);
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
  if (status == Status::success && isSignedWithRuntime(*state.executable)) {
    status = checkProtected(process);
  }
  if (status == Status::success) status = checkNotTraced(process);
  if (status == Status::success) {
    status = checkMappings(process, state.executable->status, ProcessQueries::automatic);
  }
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
