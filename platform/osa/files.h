#pragma once

// Whole-file reads with the reasons osacompile, the script runner and the task tell apart.

#include <cstddef>
#include <string>

namespace kavrel::osa {

enum class ReadStatus { Read, NoSuchFile, NoPermission, NotRegularFile, TooLarge, Failed };

// Reads the regular file at `path` (a FIFO or device is refused without blocking on it)
// into `contents`, at most `maxSize` bytes. `failure` holds the system's reason when the
// status is not Read.
ReadStatus readFile(const std::string& path, std::size_t maxSize, std::string& contents,
                    std::string& failure);

}  // namespace kavrel::osa
