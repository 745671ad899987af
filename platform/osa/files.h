#pragma once

// Whole-file reads and atomic writes, for osacompile, the script runner and the task.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace kavrel::osa {

enum class ReadStatus { Read, NoSuchFile, NoPermission, NotRegularFile, TooLarge, Failed };

// Reads the regular file at `path` (a FIFO or device is refused without blocking on it)
// into `contents`, at most `maxSize` bytes. `failure` holds the system's reason when the
// status is not Read.
ReadStatus readFile(const std::string& path, std::size_t maxSize, std::string& contents,
                    std::string& failure);

// Replaces `path` in one step: the bytes go to a fresh file beside it, which is flushed,
// given `mode` and renamed over `path`. On failure nothing is left behind and `path` is as
// it was.
bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                         std::string& failure);

}  // namespace kavrel::osa
