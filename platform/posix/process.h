#pragma once

// Starting a child process and collecting what it prints. posix_spawn by absolute path, a fixed
// argument vector, no shell, close-on-exec descriptors and nothing but the three standard ones
// passed on, default signal dispositions, EINTR handled.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kavrel::posix {

struct ProcessRequest {
  std::string executable;              // absolute path
  std::vector<std::string> arguments;  // argv, starting with argv[0]
  std::vector<std::string> environment;
  int standardInput = -1;        // descriptor to read from; -1 for /dev/null
  std::string workingDirectory;  // empty: the caller's
  bool newSession = false;       // detach from the caller's terminal
};

struct ProcessResult {
  int status = 0;  // exit status, or 128 + the signal number
  std::string standardOutput;
  std::string standardError;
};

// Runs the process to its end, draining both output streams while it runs. Empty when it
// could not be started; `failure` then holds the reason.
std::optional<ProcessResult> runProcess(const ProcessRequest& request, std::string& failure);

// The calling process's environment, with `name` set to `value` (added when missing).
std::vector<std::string> environmentWith(const std::string& name, const std::string& value);

// The calling process's environment.
std::vector<std::string> currentEnvironment();

}  // namespace kavrel::posix
