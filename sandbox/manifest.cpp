/*
 * Turns two line-based text formats, the list of products to install and the key = value settings,
 * into typed values. Both parsers take trimmed, numbered lines from the same helper and stop at
 * the first bad one, returning a ManifestError that begins with the given name and line number in
 * place of a partial result. Neither touches the file system.
 */
#include "sandbox/manifest.h"

#include <sstream>

namespace kavrel::sandbox {
namespace {

std::vector<std::pair<int, std::string>> meaningfulLines(std::string_view text) {
  std::vector<std::pair<int, std::string>> lines;
  int number = 0;
  std::istringstream stream{std::string(text)};
  for (std::string line; std::getline(stream, line);) {
    // Counted before blank and comment lines are skipped, so errors give the position in the text
    // itself.
    ++number;
    std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos || line[begin] == '#') continue;
    std::size_t end = line.find_last_not_of(" \t\r");
    lines.emplace_back(number, line.substr(begin, end - begin + 1));
  }
  return lines;
}

}  // namespace

bool isPlainPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  // One leading slash is allowed here, so callers must tell absolute from relative themselves.
  // After it, "/usr/" yields "usr" and then an empty component and is refused, as are "/" and
  // "a//b".
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::variant<std::vector<ManifestEntry>, ManifestError> parseManifest(std::string_view text,
                                                                      const std::string& name) {
  std::vector<ManifestEntry> entries;
  for (const auto& [number, line] : meaningfulLines(text)) {
    auto error = [&, number = number](const std::string& what) {
      return ManifestError{name + ":" + std::to_string(number) + ": " + what};
    };
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() < 3 || words.size() > 4 || (words.size() == 4 && words[3] != "optional")) {
      return error("expected: build-path sandbox-path mode [optional]");
    }
    ManifestEntry entry;
    entry.source = words[0];
    entry.destination = words[1];
    entry.optional = words.size() == 4;
    entry.line = number;
    if (entry.source.front() == '/' || !isPlainPath(entry.source)) {
      return error("the build path must be relative and plain: " + entry.source);
    }
    if (entry.destination.front() != '/' || !isPlainPath(entry.destination)) {
      return error("the sandbox path must be absolute and plain: " + entry.destination);
    }
    const std::string& mode = words[2];
    // Checked before stoul(), which would read 0999 as 0 and stop at the first 9.
    if (mode.size() < 3 || mode.size() > 4 ||
        mode.find_first_not_of("01234567") != std::string::npos) {
      return error("the mode must be octal, like 0755: " + mode);
    }
    entry.mode = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
    // Set-user-id, set-group-id and sticky are the bits 04000, 02000 and 01000, so 4755 leaves
    // 04000 and is refused.
    if ((entry.mode & 07000) != 0) return error("set-id and sticky modes are not installed");
    entries.push_back(entry);
  }
  return entries;
}

std::variant<std::map<std::string, std::string>, ManifestError> parseSettings(
    std::string_view text, const std::string& name) {
  std::map<std::string, std::string> settings;
  for (const auto& [number, line] : meaningfulLines(text)) {
    std::size_t equals = line.find('=');
    auto trim = [](std::string value) {
      std::size_t begin = value.find_first_not_of(" \t");
      std::size_t end = value.find_last_not_of(" \t");
      return begin == std::string::npos ? std::string() : value.substr(begin, end - begin + 1);
    };
    // A line without '=' gets an empty key and is refused below, so equals + 1 cannot wrap around
    // to 0 later. The first '=' splits: "a = b=c" gives the value "b=c".
    std::string key = equals == std::string::npos ? std::string() : trim(line.substr(0, equals));
    if (key.empty()) {
      return ManifestError{name + ":" + std::to_string(number) + ": expected key = value"};
    }
    // emplace() leaves an existing key alone and reports false, which exposes the duplicate.
    if (!settings.emplace(key, trim(line.substr(equals + 1))).second) {
      return ManifestError{name + ":" + std::to_string(number) + ": duplicate key " + key};
    }
  }
  return settings;
}

}  // namespace kavrel::sandbox
