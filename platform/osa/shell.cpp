#include "platform/osa/shell.h"

#include "platform/osa/process.h"

namespace kavrel::osa {

std::optional<ShellResult> SystemShell::run(const std::string& command, std::string& failure) {
  ProcessRequest request;
  request.executable = options_.shellPath;
  request.arguments = {options_.shellPath, "-c", command};
  request.environment = environmentWith("PATH", options_.searchPath);
  request.workingDirectory = options_.workingDirectory;
  std::optional<ProcessResult> result = runProcess(request, failure);
  if (!result) return std::nullopt;
  return ShellResult{result->status, std::move(result->standardOutput),
                     std::move(result->standardError)};
}

}  // namespace kavrel::osa
