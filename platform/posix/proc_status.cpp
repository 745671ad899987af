/*
 * Reads a status file whole into a ProcStatus, then looks up fields by scanning that text anew on
 * each call. Nothing is read again, so the values are those of the moment of reading.
 */
#include "platform/posix/proc_status.h"

#include <fcntl.h>

#include "platform/posix/io.h"

namespace kavrel::posix {

std::optional<ProcStatus> ProcStatus::of(pid_t pid) {
  return read(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/status").c_str());
}

std::optional<ProcStatus> ProcStatus::read(int directory, const char* path) {
  // Files in /proc report no size, so this reads to the end rather than trusting fstat.
  const UniqueFd fd = openAt(directory, path, O_RDONLY | O_NOCTTY);
  std::string text;
  if (!fd || readAll(fd.get(), text, maxSize)) return std::nullopt;
  return ProcStatus(std::move(text));
}

// The view points into text_, so it must not outlive this object.
std::optional<std::string_view> ProcStatus::field(std::string_view key) const {
  const std::string_view text = text_;
  for (std::size_t start = 0; start < text.size();) {
    // The last line may lack its newline; it then ends with the text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    line.remove_prefix(key.size() + 1);
    // A value that is empty or all blanks gives an empty view, not nullopt.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    return line;
  }
  return std::nullopt;
}

}  // namespace kavrel::posix
