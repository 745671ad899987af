#pragma once

// The one place in the power helper that starts a child process.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "helper/status_outcome.h"

namespace kavrel::helper {

// How long a tool may run: pmset and visudo take milliseconds, and one that hangs must not
// hold a tool thread, and its user's turn, for ever. Shorter than a client's wait (8 s and
// more), so that the failure reaches the client.
inline constexpr std::chrono::seconds toolRunLimit{5};

// Runs the program at the absolute path `executable` with `arguments` (verbatim, without
// the program name) and waits for it to end. No shell; standard input, standard output,
// the environment and the working directory are the caller's; standard error goes to a
// pipe drained while the tool runs, so a large error output cannot block it. Blocks the
// calling thread; never throws. A tool still running after toolRunLimit is killed (SIGKILL) and
// counts as failed. The outcome: succeeded exactly when the tool was started and exited
// with status 0. On failure the message is the tool's standard error with whitespace trimmed from
// both ends (present even when empty), absent when that output is not valid UTF-8, or a sentence
// naming the file and the reason when the tool could not be started.
StatusOutcome run(const std::string& executable, const std::vector<std::string>& arguments);

// As above, with the tool's standard output collected into `standardOutput` instead of
// going to the caller's, for a tool whose report is read (a setting read back).
StatusOutcome run(const std::string& executable, const std::vector<std::string>& arguments,
                  std::string& standardOutput);

// Removes the characters of the whitespace-and-newline set (Unicode Z*, U+0009 to U+000D,
// U+0085) from both ends of `bytes`; nothing when `bytes` is not valid UTF-8.
std::optional<std::string> trimmedUtf8(std::string_view bytes);

}  // namespace kavrel::helper
