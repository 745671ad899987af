#pragma once

// The user-script task: loads a compiled script from a file and runs its run handler in a
// separate process, as the calling user, without a terminal.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/osa/script_error.h"

namespace kavrel::osa {

struct UserScriptTaskOptions {
  // The program that runs a compiled script handed to it on standard input.
  std::string runnerPath = "/usr/libexec/osarunner";
};

class UserAppleScriptTask {
 public:
  // Called exactly once: with the result text and no error when the run handler ended
  // normally, or with no result and the error that ended it (or that kept it from running).
  using CompletionHandler =
      std::function<void(std::optional<std::string> result, std::optional<ScriptError> error)>;

  // A task for the compiled script at `scriptPath`, or nothing with `error` set: number 260
  // when there is no such file, 257 when it cannot be read, 259 when it is not a compiled
  // script (raw source included), 256 for any other failure to read it.
  static std::unique_ptr<UserAppleScriptTask> create(const std::string& scriptPath,
                                                     ScriptError& error,
                                                     UserScriptTaskOptions options = {});

  // Starts the run handler and returns at once. `handler` runs on a thread of the task's own
  // (on the calling thread only when no thread can be started) after the script has ended,
  // however long that takes: a run outlasting its caller's wait goes on, and the task object
  // may be destroyed meanwhile. `handler` must not throw.
  void execute(CompletionHandler handler) const;

  const std::string& scriptPath() const { return scriptPath_; }

 private:
  UserAppleScriptTask(std::string scriptPath, std::string compiled, UserScriptTaskOptions options)
      : scriptPath_(std::move(scriptPath)),
        compiled_(std::move(compiled)),
        options_(std::move(options)) {}

  std::string scriptPath_;
  std::string compiled_;  // the file's bytes as checked at creation; these are what runs
  UserScriptTaskOptions options_;
};

}  // namespace kavrel::osa
