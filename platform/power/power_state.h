#pragma once

// The readings pmset and ioreg show: the lid, the power sources and the CPU's power record,
// each from its simulation file when that exists (tests write them), else from the machine
// (sys_readers.h).

#include <ctime>
#include <optional>
#include <string>
#include <variant>

#include "platform/power/key_value_file.h"
#include "platform/power/power_locations.h"

namespace kavrel::power {

// The lid: closed (true) or open, or absent on a machine without one (a desktop). From the
// simulation file when it exists (`closed = yes|no`; empty means no lid), else from the
// Linux lid switch, else no lid.
std::variant<std::optional<bool>, ReadError> readLid(const PowerLocations& locations);

struct Battery {
  int percent = 0;
  std::string state =
      "discharging";  // charging | discharging | charged | finishing charge | AC attached
  std::string remaining = "no estimate";  // "H:MM", "no estimate" or "not charging"
  long id = 4653155;
};

struct PowerSources {
  std::string drawingFrom = "AC Power";  // or "Battery Power"
  std::optional<Battery> battery;
};

struct CpuPowerRecord {
  int schedulerLimit = 100;
  int availableCpus = 1;
  int speedLimit = 100;
  std::time_t recordedAt = 0;
};

// From the simulation file when it exists, else from /sys, else no battery.
std::variant<PowerSources, ReadError> readPowerSources(const PowerLocations& locations);

// From the simulation file when it exists, else from cpufreq in /sys, else no record.
std::variant<std::optional<CpuPowerRecord>, ReadError> readCpuPower(
    const PowerLocations& locations);

}  // namespace kavrel::power
