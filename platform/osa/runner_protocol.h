#pragma once

// What the script runner writes to its standard output for the task that started it: one
// reply, either
//   "ok <length>\n" followed by the result text, or
//   "error <number> <line> <column> <length>\n" followed by the message
// (line and column 0 when the error has no place in the source). Nothing may follow.

#include <optional>
#include <string>
#include <string_view>

#include "platform/osa/interpreter.h"

namespace kavrel::osa {

std::string encodeRunnerReply(const RunResult& outcome);

// The reply, or empty when `bytes` are not exactly one well-formed reply.
std::optional<RunResult> decodeRunnerReply(std::string_view bytes);

}  // namespace kavrel::osa
