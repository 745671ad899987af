#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace kavrel::posix {

// The error of the last failed system call, for returning as a value.
std::error_code lastError();

// The text of an errno value or a signal, safe from any thread.
std::string errorText(int error);
std::string signalText(int signal);

// Writes all of `data`, retrying on EINTR and short writes.
std::error_code writeAll(int fd, std::string_view data);

// Reads until end of file. Fails with EFBIG when more than `limit` bytes arrive.
std::error_code readAll(int fd, std::string& out, std::size_t limit);

// openat(2) with O_CLOEXEC added and EINTR retried; not valid, with errno set, on failure.
UniqueFd openAt(int directory, const char* path, int flags, mode_t mode = 0);

// What one recvmsg(2) brought: `size` as recvmsg returns it (EINTR retried; errno as it
// left it when negative), the writer when the kernel named one (on a socket with
// SO_PASSCRED), whether bytes or control data were cut, and whether descriptors came
// along. Those are closed at once unless `descriptors` takes them (close-on-exec, at most
// 16; more only cut the control data).
struct NamedReceive {
  ssize_t size = -1;
  std::optional<ucred> writer;
  bool truncated = false;
  bool carriedDescriptors = false;
};
NamedReceive receiveNamed(int fd, std::span<std::byte> into, int flags,
                          std::vector<UniqueFd>* descriptors = nullptr);

// pidfd_open(2), close-on-exec; -1 with errno on failure.
int pidfdOpen(pid_t pid);
// pidfd_send_signal(2); signal 0 sends nothing but tells whether the process is alive.
int pidfdSendSignal(int pidfd, int signal);

// Reads a whole regular file (following symbolic links). EINVAL for anything else, which
// is refused without blocking on it (a FIFO, a device); EFBIG past `limit`.
std::error_code readFile(const std::string& path, std::string& out, std::size_t limit);

// The upper-case text form of a new random (version 4) UUID, and whether `text` has it.
inline constexpr std::size_t uuidTextLength = 36;
std::string randomUuidText();
bool isUuidText(std::string_view text);

// Whether `name` is the name of an auxiliary file that writeFileAtomically makes beside a
// file named `of`: "." + of + "." + a UUID. The leading dot makes the folders that read
// every file (sudo's drop-ins) skip it.
bool isAuxiliaryName(std::string_view name, std::string_view of);

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// What writeFileAtomically does with a file already at the path.
enum class Existing { replace, keep };

// Writes `data` to `path` so that the complete file appears under its name in one step: an
// auxiliary file beside it, created exclusively under an unpredictable name without
// following a link, gets `owner` (when given) and `mode` on the open descriptor, is written,
// synced and closed, then takes the name `path`: over what is there, or, with
// Existing::keep, failing with EEXIST when something is. On failure the auxiliary file is
// gone and `path` is as it was.
std::error_code writeFileAtomically(const std::string& path, std::string_view data, mode_t mode,
                                    std::optional<FileOwner> owner = std::nullopt,
                                    Existing existing = Existing::replace);

// Deletes the entries of the open folder `folder` that `isOwnName` accepts and that are
// regular files owned by `owner`: what a run that was killed left behind. No entry is
// followed, and anything else of such a name (another's file, a link, a folder) stays.
// In a folder that only `owner` may change, nobody can swap an entry between the look and
// the deletion, and deleting a name never touches what another name of the file holds.
void removeLeftovers(int folder, const std::function<bool(std::string_view)>& isOwnName,
                     uid_t owner);

// mkdir -p with `mode` for the folders it creates. An existing folder is no error.
std::error_code makeDirectories(const std::string& path, mode_t mode);

}  // namespace kavrel::posix
