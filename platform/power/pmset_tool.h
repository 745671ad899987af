#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/power/power_state.h"

namespace kavrel::power {

struct ToolOutput {
  std::string out;
  std::string err;
};

// pmset's command line: `-g [live|custom|batt|ps|therm]` and `sleepnow` (a request to the
// power daemon) for anyone, and
// `[-a|-b|-c|-u] disablesleep 0|1` for root (`effectiveUid` 0). `toolName` is argv[0], as
// the real tool names itself in its messages. Returns the exit status.
int runPmset(const std::vector<std::string>& arguments, const std::string& toolName,
             uid_t effectiveUid, const PowerLocations& locations, ToolOutput& output);

}  // namespace kavrel::power
