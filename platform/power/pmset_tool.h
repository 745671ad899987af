#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/power/power_locations.h"
#include "platform/power/power_state.h"
#include "platform/power/settings_store.h"

namespace kavrel::power {

struct ToolOutput {
  std::string out;
  std::string err;
};

// pmset's command line: `-g [live|custom|batt|ps|therm]` and `sleepnow` (a request to the
// power daemon) for anyone, and
// `[-a|-b|-c|-u] disablesleep 0|1` for root (`effectiveUid` 0). `toolName` is argv[0], as
// the real tool names itself in its messages. Returns the exit status.
// What `pmset -g`, `-g batt` and `-g therm` print for a reading: the texts the real tool
// prints.
std::string formatSettings(const Settings& settings);
std::string formatPowerSources(const PowerSources& sources);
std::string formatThermal(const std::optional<CpuPowerRecord>& record);

int runPmset(const std::vector<std::string>& arguments, const std::string& toolName,
             uid_t effectiveUid, const PowerLocations& locations, ToolOutput& output);

}  // namespace kavrel::power
