#include "platform/osa/shell.h"

#include "platform/osa/process.h"

namespace kavrel::osa {

std::optional<ShellResult> SystemShell::run(const std::string& command, std::string& failure) {
  ProcessRequest request;
  request.executable = options_.shellPath;
  request.arguments = {options_.shellPath, "-c", command};
  request.environment = environmentWith("PATH", options_.searchPath);
  request.workingDirectory = options_.workingDirectory;
  return runProcess(request, failure);
}

}  // namespace kavrel::osa
