#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavrel::sandbox {

// One product the sandbox installs: a file or folder of the build folder, copied to a
// path inside the sandbox, owned by root, with `mode` (for a folder: the folder's own
// mode; what it holds keeps its modes). An optional product is skipped while the build
// does not make it.
struct ManifestEntry {
  std::string source;       // relative to the build folder
  std::string destination;  // absolute path inside the sandbox
  mode_t mode = 0755;
  bool optional = false;
  int line = 0;
};

struct ManifestError {
  std::string message;
};

// Lines of `source destination mode [optional]`, '#' comments, blank lines.
std::variant<std::vector<ManifestEntry>, ManifestError> parseManifest(std::string_view text,
                                                                      const std::string& name);

// `key = value` lines, '#' comments, blank lines; keys are unique.
std::variant<std::map<std::string, std::string>, ManifestError> parseSettings(
    std::string_view text, const std::string& name);

// A path made only of plain components: no ".", "..", empty component or NUL.
bool isPlainPath(std::string_view path);

}  // namespace kavrel::sandbox
