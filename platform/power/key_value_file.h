#pragma once

// The text files pmset keeps and tests write: "key = value" per line, '#' starting a comment
// line, blank lines skipped, spaces around keys and values dropped.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace kavrel::power {

struct ReadError {
  std::string message;  // names the file and line
};

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// The file's entries in order; a missing file is the error ENOENT, so that callers can fall
// back; any other failure, or a line that is no "key = value", a ReadError.
std::variant<KeyValues, ReadError, std::error_code> readKeyValueFile(const std::string& path);

// `text` as a whole number from `low` to `high`.
std::optional<long> numberIn(std::string_view text, long low, long high);

// `text` without the spaces, tabs and carriage returns around it.
std::string trimmed(std::string_view text);

// The messages for an entry of `path` that is not understood.
std::string unknownKey(const std::string& path, const std::string& key);
std::string badValue(const std::string& path, const std::string& key, const std::string& value);

}  // namespace kavrel::power
