/*
 * Runs a tool through posix::runProcess and folds what came of it into a StatusOutcome. Both
 * public overloads pass through runTool and differ only in whether they hand it a string for
 * standard output. A tool that cannot be started yields a composed sentence, while one that ran
 * and failed yields its own error output, cleaned by trimmedUtf8.
 */
#include "helper/command_runner.h"

#include <unicode/uchar.h>

#include <climits>
#include <csignal>

#include "helper/helper_log.h"
#include "platform/posix/process.h"
#include "platform/posix/utf8.h"

namespace kavrel::helper {
namespace {

// The control characters are listed by code because their Unicode category is control, not
// separator. Everything else is decided by category, so U+00A0 is trimmed, while U+200B, a format
// character, is kept.
bool isTrimmed(UChar32 c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const int8_t category = u_charType(c);
  return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
         category == U_PARAGRAPH_SEPARATOR;
}

std::string startFailure(const std::string& executable, const std::string& reason) {
  return "The file \"" + executable + "\" could not be started: " + reason + ".";
}

StatusOutcome failed(std::string message) {
  return {false, std::move(message)};
}

}  // namespace

// Decodes every character, even after the last kept one, so a bad sequence anywhere rejects the
// whole input. For "  a b\n" begin becomes 2 and end 5, which gives "a b".
std::optional<std::string> trimmedUtf8(std::string_view bytes) {
  if (bytes.size() > INT32_MAX) return std::nullopt;
  std::optional<std::size_t> begin;  // offset of the first kept character
  std::size_t end = 0;               // offset just past the last kept character
  for (std::size_t offset = 0; offset < bytes.size();) {
    const std::size_t start = offset;
    const UChar32 c = posix::nextScalar(bytes, offset);
    if (c < 0) return std::nullopt;
    if (isTrimmed(c)) continue;
    if (!begin) begin = start;
    // Moves only past kept characters: inner whitespace is taken in once a kept character follows
    // it, trailing whitespace never is.
    end = offset;
  }
  if (!begin) return std::string();
  return std::string(bytes.substr(*begin, end - *begin));
}

namespace {

StatusOutcome runTool(const std::string& executable, const std::vector<std::string>& arguments,
                      std::string* standardOutput) {
  if (executable.empty() || executable.front() != '/') {
    os_log_error(logs::runner(), "%{public}s not started: not an absolute path", executable);
    return failed("The file \"" + executable +
                  "\" could not be started: it is not an absolute path.");
  }
  posix::ProcessRequest request;
  request.executable = executable;
  request.arguments.reserve(arguments.size() + 1);
  // By convention a program's first argument is its own name; the caller's arguments follow it.
  request.arguments.push_back(executable);
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.environment = posix::currentEnvironment();
  request.standardInput = posix::Stream::inherited();
  request.standardOutput =
      standardOutput != nullptr ? posix::Stream::piped() : posix::Stream::inherited();
  request.timeout = toolRunLimit;
  std::string reason;
  const auto started = std::chrono::steady_clock::now();
  std::optional<posix::ProcessResult> ran = posix::runProcess(request, reason);
  if (!ran) {
    os_log_error(logs::runner(), "%{public}s could not be started: %{public}s", executable, reason);
    return failed(startFailure(executable, reason));
  }
  // Handed over before the status is looked at, so the caller also gets what a failing tool
  // printed.
  if (standardOutput != nullptr) *standardOutput = std::move(ran->standardOutput);
  if (ran->status == 0) return {true, std::nullopt};
  std::optional<std::string> error = trimmedUtf8(ran->standardError);
  // A view into error, so it must be used before error is moved into the result below.
  const std::string_view firstLine =
      error ? std::string_view(*error).substr(0, error->find('\n')) : "(not UTF-8)";
  // A tool killed by SIGKILL for another reason also has status 137 (128 + 9), so the elapsed time
  // tells the two apart. Only the log line differs; the outcome is the same.
  if (ran->status == 128 + SIGKILL && std::chrono::steady_clock::now() - started >= toolRunLimit) {
    os_log_error(logs::runner(), "%{public}s killed: still running after %d s", executable,
                 static_cast<int>(toolRunLimit.count()));
  } else {
    os_log_error(logs::runner(), "%{public}s exited with status %d: %{public}s", executable,
                 ran->status, firstLine);
  }
  return {false, std::move(error)};
}

}  // namespace

StatusOutcome run(const std::string& executable, const std::vector<std::string>& arguments) {
  return runTool(executable, arguments, nullptr);
}

StatusOutcome run(const std::string& executable, const std::vector<std::string>& arguments,
                  std::string& standardOutput) {
  // Emptied first, so a tool that never starts does not leave the text of an earlier run behind.
  standardOutput.clear();
  return runTool(executable, arguments, &standardOutput);
}

}  // namespace kavrel::helper
