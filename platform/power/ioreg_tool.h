#pragma once

#include <string>
#include <vector>

#include "platform/power/pmset_tool.h"
#include "platform/power/power_locations.h"
#include "platform/power/power_state.h"

namespace kavrel::power {

// ioreg's command line, for the one object this machine has to show: the power
// management root domain with its clamshell (lid) properties. Options `-r` (the matched
// objects as roots), `-l`, `-k KEY` (only objects that have the property), `-c CLASS`,
// `-n NAME` and `-d DEPTH`. Nothing matches on a machine without a lid when asked for a
// clamshell key. Returns the exit status.
int runIoreg(const std::vector<std::string>& arguments, const PowerLocations& locations,
             ToolOutput& output);

}  // namespace kavrel::power
