#pragma once

// Parses the AppleScript subset into the statements of the run handler. A script is either
// one `on run` … `end run` handler or top-level statements (the implicit run handler).

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/osa/ast.h"
#include "platform/osa/script_error.h"

namespace kavrel::osa {

// Larger sources are refused: the scripts this runs are a few hundred bytes.
inline constexpr std::size_t maxSourceSize = 1 << 20;
// Nesting of blocks and parentheses beyond this is refused, so that neither the parser nor
// the evaluator can run out of stack.
inline constexpr int maxNesting = 100;
inline constexpr int maxExpressionDepth = 1000;

struct Program {
  std::vector<Statement> run;
};

// The program, or the first syntax error with its line and column.
std::optional<Program> parse(std::string_view source, ScriptError& error);

}  // namespace kavrel::osa
