/*
 * Runs one command through the configured shell, passing the whole text as the single argument
 * after `-c`, and returns the process runner's result unchanged.
 */
#include "platform/osa/shell.h"

#include "platform/posix/process.h"

namespace kavrel::osa {

std::optional<ShellResult> SystemShell::run(const std::string& command, std::string& failure) {
  posix::ProcessRequest request;
  request.executable = options_.shellPath;
  request.arguments = {options_.shellPath, "-c", command};
  request.environment = posix::environmentWith("PATH", options_.searchPath);
  request.workingDirectory = options_.workingDirectory;
  return posix::runProcess(request, failure);
}

}  // namespace kavrel::osa
