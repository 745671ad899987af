#pragma once

// The readings of a real Linux machine, used when no simulation file stands in for them:
// the power-supply entries in /sys, cpufreq's limits, the online CPUs and the ACPI lid
// switch. What cannot be read counts as absent; none of them fails.

#include <optional>

#include "platform/power/power_locations.h"
#include "platform/power/power_state.h"

namespace kavrel::power {

// The first present battery and whether a mains or USB supply is online; no battery when
// none is there.
PowerSources readSysPowerSources(const PowerLocations& locations);

// CPU_Speed_Limit as the lowest scaling_max_freq / cpuinfo_max_freq of any CPU, at the time
// read; none without cpufreq.
std::optional<CpuPowerRecord> readSysCpuPower(const PowerLocations& locations);

// The CPUs in `<cpu directory>/online` ("0-3,8-11"), else those the system reports online.
int onlineCpus(const PowerLocations& locations);

// The first lid switch that says "state: open" or "closed": closed (true) or open; none
// without one.
std::optional<bool> readLidSwitch(const PowerLocations& locations);

}  // namespace kavrel::power
