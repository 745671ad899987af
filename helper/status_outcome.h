#pragma once

#include <optional>
#include <string>

namespace kavrel::helper {

// The outcome of a system tool or of a state-changing request: whether it succeeded, and on
// failure what to report.
struct StatusOutcome {
  bool succeeded;
  std::optional<std::string> message;  // absent exactly on success

  bool operator==(const StatusOutcome&) const = default;
};

}  // namespace kavrel::helper
