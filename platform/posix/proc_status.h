#pragma once

// A process's status as /proc gives it: one "Name:\tvalue" line per field, in
// /proc/<pid>/status, a thread's task/<tid>/status, and /proc/self/fdinfo/<fd>.

#include <sys/types.h>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "platform/posix/numbers.h"

namespace kavrel::posix {

class ProcStatus {
 public:
  // Larger is no status file of the kernel's.
  static constexpr std::size_t maxSize = std::size_t{64} * 1024;

  // /proc/<pid>/status; nullopt when it cannot be read (the process has ended).
  static std::optional<ProcStatus> of(pid_t pid);
  // `path` under `directory` (a /proc/<pid> descriptor, or AT_FDCWD); nullopt when it
  // cannot be read or is larger than maxSize.
  static std::optional<ProcStatus> read(int directory, const char* path);

  explicit ProcStatus(std::string text) : text_(std::move(text)) {}

  // The value of `key`, blanks after the colon removed; nullopt when no line has it.
  std::optional<std::string_view> field(std::string_view key) const;

  // The first word of `key`'s value as a whole decimal number: the real uid of
  // "Uid:\t1000\t1000\t1000\t1000". nullopt when absent or not wholly a number.
  template <std::integral T>
  std::optional<T> number(std::string_view key) const {
    const std::optional<std::string_view> value = field(key);
    if (!value) return std::nullopt;
    return parseNumber<T>(value->substr(0, value->find_first_of(" \t")));
  }

 private:
  std::string text_;
};

}  // namespace kavrel::posix
