#pragma once

// The AppleScript subset: a script is compiled (parsed) once and can then be run. Running
// evaluates the run handler and yields its result as text, or the AppleScript error that
// ended it, with the line and column of the statement or expression that raised it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/osa/script_error.h"
#include "platform/osa/shell.h"

namespace kavrel::osa {

struct Program;

// What a running script sees of the system.
struct Environment {
  // The user's home folder, for `path to … from user domain`; absent when the user has none.
  std::optional<std::string> homeDirectory;
  Shell* shell = nullptr;  // runs `do shell script`; not owned, must outlive the run
};

// The name the startup volume carries in HFS paths (an alias as text).
inline constexpr std::string_view startupVolumeName = "Macintosh HD";

struct RunResult {
  bool succeeded = false;
  std::string result;  // the run handler's value as text ("" when it has none)
  ScriptError error;   // when it did not succeed
};

class Script {
 public:
  // The script, or the first syntax error.
  static std::optional<Script> compile(std::string_view source, ScriptError& error);

  RunResult run(const Environment& environment) const;

 private:
  explicit Script(std::shared_ptr<const Program> program) : program_(std::move(program)) {}
  std::shared_ptr<const Program> program_;
};

// `quoted form of`: one single-quoted shell word that stands for `text` exactly.
std::string shellQuoted(std::string_view text);

}  // namespace kavrel::osa
