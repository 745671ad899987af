#pragma once

// One entry of the log as logd keeps it, and its line in the store: the fields separated by
// tabs, tabs, line ends, backslashes and other control characters escaped, so that a line
// is always one record and no sender can forge another.
//
//   time (ns since the epoch) TAB type TAB pid TAB uid TAB process path TAB subsystem TAB
//   category TAB message

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/oslog/os_log.h"

namespace kavrel::oslog {

struct Record {
  std::int64_t time = 0;
  LogType type = LogType::defaultType;
  pid_t pid = 0;
  uid_t uid = 0;
  std::string process;  // the executable's path; empty when it could not be known
  std::string subsystem;
  std::string category;
  std::string message;

  bool operator==(const Record&) const = default;
};

std::string storeLine(const Record& record);                  // ends with a line end
std::optional<Record> parseStoreLine(std::string_view line);  // without its line end

// "Default", "Info", "Debug", "Error", "Fault".
std::string_view typeName(LogType type);
std::optional<LogType> typeNamed(std::string_view name);  // any case

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text);

// The last part of a process path, which is how records name the process.
std::string_view processName(std::string_view path);

}  // namespace kavrel::oslog
