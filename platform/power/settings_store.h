#pragma once

// pmset's settings file, of which the stand-in keeps one value, SleepDisabled.

#include <optional>
#include <system_error>
#include <variant>

#include "platform/power/key_value_file.h"
#include "platform/power/power_locations.h"

namespace kavrel::power {

struct Settings {
  std::optional<int> sleepDisabled;  // absent until disablesleep was first set
};

// The stored settings; none stored yet when there is no file.
std::variant<Settings, ReadError> readSettings(const PowerLocations& locations);

// Stores SleepDisabled (atomically) and appends "<seconds>.<nanoseconds> disablesleep
// <value>" to the journal, both under the journal's lock. A settings file it cannot read is
// not overwritten (EINVAL).
std::error_code setSleepDisabled(const PowerLocations& locations, int value);

}  // namespace kavrel::power
