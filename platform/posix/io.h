#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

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

// pidfd_open(2), close-on-exec; -1 with errno on failure.
int pidfdOpen(pid_t pid);
// pidfd_send_signal(2); signal 0 sends nothing but tells whether the process is alive.
int pidfdSendSignal(int pidfd, int signal);

// Reads a whole regular file (following symbolic links). EFBIG past `limit`.
std::error_code readFile(const std::string& path, std::string& out, std::size_t limit);

// Replaces `path` with `data` in one step: a new file beside it under a unique name,
// written, flushed and given `mode`, then renamed over the old one.
std::error_code writeFileAtomically(const std::string& path, std::string_view data, mode_t mode);

// mkdir -p with `mode` for the folders it creates. An existing folder is no error.
std::error_code makeDirectories(const std::string& path, mode_t mode);

}  // namespace kavrel::posix
