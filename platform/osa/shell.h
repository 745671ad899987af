#pragma once

// What `do shell script` runs commands through. The interpreter only sees this interface,
// so that tests can answer commands from a table and record them.

#include <optional>
#include <string>

#include "platform/posix/process.h"

namespace kavrel::osa {

// Exit status (128 + the signal number when a signal ended the shell) and both outputs.
using ShellResult = posix::ProcessResult;

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs `command` to its end. Empty when the shell could not be started; `failure` then
  // says why.
  virtual std::optional<ShellResult> run(const std::string& command, std::string& failure) = 0;
};

struct SystemShellOptions {
  std::string shellPath = "/bin/sh";
  // Commands get a plain search path and start in "/", whatever the caller had.
  std::string searchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
  std::string workingDirectory = "/";
};

// Runs `<shellPath> -c command` with standard input from /dev/null, the caller's
// environment apart from PATH, and both output streams captured.
class SystemShell final : public Shell {
 public:
  explicit SystemShell(SystemShellOptions options = {}) : options_(std::move(options)) {}
  std::optional<ShellResult> run(const std::string& command, std::string& failure) override;

 private:
  SystemShellOptions options_;
};

}  // namespace kavrel::osa
