#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace kavrel::power {

// Where pmset keeps its state and finds its readings. The defaults are the real
// locations; tests point them at a temporary folder.
struct PowerLocations {
  std::string directory = "/var/db/pmset";
  std::string settingsFile = "/var/db/pmset/settings";
  std::string journalFile = "/var/db/pmset/journal";
  std::string batteryFile = "/var/db/pmset/battery";  // simulation, written by tests
  std::string thermalFile = "/var/db/pmset/thermal";  // simulation, written by tests
  std::string lidFile = "/var/db/pmset/lid";          // simulation, written by tests
  std::string lidSwitchDirectory = "/proc/acpi/button/lid";
  // The power daemon's Mach service socket, where `pmset sleepnow` asks for sleep.
  std::string powerDaemonSocket = "/var/run/launchd/system/com.kavrel.platform.powerd";
  std::string powerSupplyDirectory = "/sys/class/power_supply";
  std::string cpuDirectory = "/sys/devices/system/cpu";
};

struct Settings {
  std::optional<int> sleepDisabled;  // absent until disablesleep was first set
};

struct ReadError {
  std::string message;  // names the file and line
};

std::variant<Settings, ReadError> readSettings(const PowerLocations& locations);

// Stores SleepDisabled and appends "<seconds>.<nanoseconds> disablesleep <value>" to the
// journal, both under one lock so that concurrent runs are recorded in the order they
// took effect.
std::error_code setSleepDisabled(const PowerLocations& locations, int value);

// Appends "<seconds>.<nanoseconds> sleepnow" to the journal, under the same lock: the
// machine was put to sleep. Only the power daemon (root) calls it.
std::error_code recordSleepNow(const PowerLocations& locations);

// What a journal's text recorded, oldest first: the disablesleep values ("0", "1") and
// "sleepnow" for a sleep; nothing when a line is not one that the writers above write.
std::optional<std::vector<std::string>> sleepJournalValues(std::string_view journal);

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
