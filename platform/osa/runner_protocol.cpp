#include "platform/osa/runner_protocol.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/posix/numbers.h"

namespace kavrel::osa {
namespace {

// Replies are bounded: a result or message is built from script text and command output,
// but anything near this size is not a reply this system produces.
constexpr long long maxReplyText = 64LL << 20;

// Splits the header line into fields separated by single spaces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = line.find(' ', start);
    out.push_back(line.substr(start, space == std::string_view::npos ? space : space - start));
    if (space == std::string_view::npos) return out;
    start = space + 1;
  }
}

// A decimal number that is the whole field, with an optional leading "-", in its one spelling.
bool number(std::string_view field, long long& value) {
  const std::optional<long long> parsed = posix::parseCanonicalNumber<long long>(field);
  if (parsed) value = *parsed;
  return parsed.has_value();
}

}  // namespace

std::string encodeRunnerReply(const RunResult& outcome) {
  if (outcome.succeeded) {
    return "ok " + std::to_string(outcome.result.size()) + "\n" + outcome.result;
  }
  const SourceLocation at = outcome.error.location.value_or(SourceLocation{0, 0});
  return "error " + std::to_string(outcome.error.number) + " " + std::to_string(at.line) + " " +
         std::to_string(at.column) + " " + std::to_string(outcome.error.message.size()) + "\n" +
         outcome.error.message;
}

std::optional<RunResult> decodeRunnerReply(std::string_view bytes) {
  const std::size_t lineEnd = bytes.find('\n');
  // No header line, or one longer than any reply's (npos is longer too).
  if (lineEnd > 100) return std::nullopt;
  const std::vector<std::string_view> header = fields(bytes.substr(0, lineEnd));
  const std::string_view body = bytes.substr(lineEnd + 1);
  long long length = 0;
  RunResult outcome;
  if (header.size() == 2 && header[0] == "ok") {
    if (!number(header[1], length)) return std::nullopt;
    outcome.succeeded = true;
  } else if (header.size() == 5 && header[0] == "error") {
    long long errorNumber = 0, line = 0, column = 0;
    if (!number(header[1], errorNumber) || !number(header[2], line) || !number(header[3], column) ||
        !number(header[4], length)) {
      return std::nullopt;
    }
    if (errorNumber < INT32_MIN || errorNumber > INT32_MAX || line < 0 || column < 0 ||
        line > INT32_MAX || column > INT32_MAX || (line == 0) != (column == 0)) {
      return std::nullopt;
    }
    outcome.error.number = static_cast<int>(errorNumber);
    if (line != 0) {
      outcome.error.location = SourceLocation{static_cast<int>(line), static_cast<int>(column)};
    }
  } else {
    return std::nullopt;
  }
  if (length < 0 || length > maxReplyText || static_cast<std::size_t>(length) != body.size()) {
    return std::nullopt;
  }
  (outcome.succeeded ? outcome.result : outcome.error.message) = std::string(body);
  return outcome;
}

}  // namespace kavrel::osa
