#pragma once

// Errors of the AppleScript stand-in. Numbers follow the platform's own: scripts and their
// callers tell errors apart by number (a failing `do shell script` carries the command's
// exit status), and people read the message.

#include <optional>
#include <string>

namespace kavrel::osa {

// 1-based line and column (in characters) of a place in a script's source.
struct SourceLocation {
  int line = 1;
  int column = 1;
  friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

struct ScriptError {
  int number = 0;
  std::string message;
  // Where in the source the error arose; absent for errors outside any script text (a file
  // that cannot be read, a runner that cannot start).
  std::optional<SourceLocation> location;
};

namespace errors {
inline constexpr int syntax = -2741;  // "Expected … but found …"
inline constexpr int duplicateRunHandler = -2752;
inline constexpr int undefinedVariable = -2753;
inline constexpr int cantMakeType = -1700;
inline constexpr int cantGet = -1728;
inline constexpr int generic = -2700;  // `error` without a number
inline constexpr int folderNotFound = -43;
inline constexpr int componentFailure = -1750;  // the shell or the runner could not run
// Foundation file-reading errors, as loading a script file reports them.
inline constexpr int fileReadUnknown = 256;
inline constexpr int fileReadNoPermission = 257;
inline constexpr int fileReadCorruptFile = 259;
inline constexpr int fileReadNoSuchFile = 260;
}  // namespace errors

// "line:column: message (number)", or "message (number)" without a location.
std::string describe(const ScriptError& error);

}  // namespace kavrel::osa
