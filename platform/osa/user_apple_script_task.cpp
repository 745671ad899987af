/*
 * Loads a compiled script, checks that it still compiles, and runs it in a separate runner
 * process. create() reads the file once and keeps its bytes in the task. execute() gives a copy to
 * a detached thread, where runInRunner() feeds it to the runner and decodes the reply, and
 * deliver() turns the outcome into the handler's two arguments. Loading problems are reported
 * through create()'s `error`, and problems of a run through the handler.
 */
#include "platform/osa/user_apple_script_task.h"

#include <system_error>
#include <thread>

#include "platform/osa/compiled_script.h"
#include "platform/osa/files.h"
#include "platform/osa/interpreter.h"
#include "platform/osa/parser.h"
#include "platform/osa/runner_protocol.h"
#include "platform/posix/process.h"

namespace kavrel::osa {
namespace {

constexpr std::string_view leftQuote = "\xE2\x80\x9C";
constexpr std::string_view rightQuote = "\xE2\x80\x9D";

std::string fileName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// With the reason "there is no such file" the message ends in "couldn’t be opened because there is
// no such file."; an empty reason ends the sentence after "opened".
ScriptError fileError(int number, const std::string& path, std::string_view reason) {
  std::string message = "The file " + std::string(leftQuote) + fileName(path) +
                        std::string(rightQuote) + " couldn\xE2\x80\x99t be opened";
  message += reason.empty() ? "." : " because " + std::string(reason) + ".";
  return ScriptError{number, std::move(message), std::nullopt};
}

ScriptError runnerError(std::string message) {
  return ScriptError{errors::componentFailure, std::move(message), std::nullopt};
}

// Runs the compiled bytes through the runner and waits for it to end.
RunResult runInRunner(const std::string& compiled, const std::string& runnerPath) {
  RunResult failed;
  std::string failure;
  posix::ProcessRequest request;
  request.executable = runnerPath;
  request.arguments = {runnerPath};
  request.environment = posix::currentEnvironment();
  // The script reaches the runner through an anonymous in-memory file: it cannot change
  // between the check at creation and the run, and no pipe can fill up or break.
  request.standardInput = posix::Stream::of(compiled);
  request.newSession = true;
  std::optional<posix::ProcessResult> ran = posix::runProcess(request, failure);
  if (!ran) {
    failed.error = runnerError("The script runner could not be started: " + failure);
    return failed;
  }
  // A well-formed reply wins whatever the exit status is, and it may itself carry a script error.
  // The status and the standard error text are used only when there is no such reply.
  if (std::optional<RunResult> reply = decodeRunnerReply(ran->standardOutput)) return *reply;
  std::string message =
      "The script runner ended without a result (status " + std::to_string(ran->status) + ")";
  std::string detail = ran->standardError;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  failed.error = runnerError(detail.empty() ? message + "." : message + ": " + detail);
  return failed;
}

void deliver(const UserAppleScriptTask::CompletionHandler& handler, RunResult outcome) {
  if (outcome.succeeded) {
    handler(std::move(outcome.result), std::nullopt);
  } else {
    handler(std::nullopt, std::move(outcome.error));
  }
}

}  // namespace

std::unique_ptr<UserAppleScriptTask> UserAppleScriptTask::create(const std::string& scriptPath,
                                                                 ScriptError& error,
                                                                 UserScriptTaskOptions options) {
  std::string bytes, failure;
  // parse() refuses sources above maxSourceSize, so the limit is the header plus the longest
  // source it could accept. A larger file is therefore reported as a wrong format, not as a failed
  // read.
  switch (readFile(scriptPath, compiledScriptHeaderSize + maxSourceSize, bytes, failure)) {
    case ReadStatus::Read:
      break;
    case ReadStatus::NoSuchFile:
      error = fileError(errors::fileReadNoSuchFile, scriptPath, "there is no such file");
      return nullptr;
    case ReadStatus::NoPermission:
      error = fileError(errors::fileReadNoPermission, scriptPath,
                        "you don\xE2\x80\x99t have permission to view it");
      return nullptr;
    case ReadStatus::NotRegularFile:
    case ReadStatus::TooLarge:
      error = fileError(errors::fileReadCorruptFile, scriptPath,
                        "it isn\xE2\x80\x99t in the correct format");
      return nullptr;
    case ReadStatus::Failed:
      error = fileError(errors::fileReadUnknown, scriptPath, failure);
      return nullptr;
  }
  // Only a file in the compiled format whose source still compiles is a script.
  const std::optional<std::string> source = decodeCompiledScript(bytes);
  // The details of a syntax error are dropped here; the caller learns only that the format is
  // wrong.
  ScriptError syntax;
  if (!source || !Script::compile(*source, syntax)) {
    error = fileError(errors::fileReadCorruptFile, scriptPath,
                      "it isn\xE2\x80\x99t in the correct format");
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<UserAppleScriptTask>(
      new UserAppleScriptTask(scriptPath, std::move(bytes), std::move(options)));
}

void UserAppleScriptTask::execute(CompletionHandler handler) const {
  // Shared between the thread and the catch block below. Had the handler been moved into the
  // lambda, it would be lost when the thread cannot start, and nothing could report that failure.
  auto shared = std::make_shared<CompletionHandler>(std::move(handler));
  try {
    // Captures copies and not `this`, because the detached thread may outlive the task.
    std::thread([shared, compiled = compiled_, runner = options_.runnerPath] {
      deliver(*shared, runInRunner(compiled, runner));
    }).detach();
  } catch (const std::system_error& e) {
    RunResult failed;
    failed.error = runnerError(std::string("The script could not be started: ") + e.what());
    deliver(*shared, std::move(failed));
  }
}

}  // namespace kavrel::osa
