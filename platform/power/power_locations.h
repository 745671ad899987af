#pragma once

#include <string>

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

}  // namespace kavrel::power
