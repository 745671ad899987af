/*
 * Reads "key = value" files into a list of pairs in file order. Duplicate keys are kept, and
 * neither keys nor values are judged here; numberIn, unknownKey and badValue serve the code that
 * does so.
 */
#include "platform/power/key_value_file.h"

#include "platform/posix/io.h"
#include "platform/posix/numbers.h"

namespace kavrel::power {
namespace {

constexpr std::size_t kMaxFileSize = std::size_t{64} * 1024;

}  // namespace

std::string trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\r");
  // Blank text must stop here, since substr would throw for a start at npos.
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

std::variant<KeyValues, ReadError, std::error_code> readKeyValueFile(const std::string& path) {
  std::string content;
  if (std::error_code error = posix::readFile(path, content, kMaxFileSize)) {
    // Only this error keeps its code; the others become a message that names the path.
    if (error == std::errc::no_such_file_or_directory) return error;
    return ReadError{path + ": " + error.message()};
  }
  KeyValues entries;
  std::size_t number = 0;
  for (std::size_t start = 0; start < content.size();) {
    std::size_t end = content.find('\n', start);
    // A last line without a newline ends with the content; start then becomes size + 1, which ends
    // the loop.
    if (end == std::string::npos) end = content.size();
    const std::string line = trimmed(std::string_view(content).substr(start, end - start));
    start = end + 1;
    // Counted before blank and comment lines are skipped, so messages give the line's real place
    // in the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    // The first '=' splits the line, so "a = b=c" gives "a" and "b=c". An empty key or value is
    // kept.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      return ReadError{path + ":" + std::to_string(number) + ": expected key = value"};
    }
    entries.emplace_back(trimmed(std::string_view(line).substr(0, equals)),
                         trimmed(std::string_view(line).substr(equals + 1)));
  }
  return entries;
}

std::optional<long> numberIn(std::string_view text, long low, long high) {
  const std::optional<long> value = posix::parseNumber<long>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

std::string unknownKey(const std::string& path, const std::string& key) {
  return path + ": unknown key \"" + key + "\"";
}

std::string badValue(const std::string& path, const std::string& key, const std::string& value) {
  return path + ": invalid value \"" + value + "\" for " + key;
}

}  // namespace kavrel::power
