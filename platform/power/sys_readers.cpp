/*
 * Turns small text files from the power-supply, CPU and lid directories into the module's records.
 * Each public directory reader goes through the entries in name order, reads one value per file
 * with the helpers at the top, and skips entries whose values it cannot use. A failed read
 * therefore ends as an absent value and not as an error. Nothing is cached: a call reads the files
 * afresh. The CPU record also takes its count from onlineCpus, which turns to sysconf when the
 * file gives no usable range.
 */
#include "platform/power/sys_readers.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/io.h"
#include "platform/power/key_value_file.h"

namespace kavrel::power {
namespace {

// Keeps the first line only; without a newline, find gives npos and substr takes the whole text.
// An unreadable file and an empty one both come back as an empty string.
std::string readSysValue(const std::string& path) {
  std::string content;
  if (posix::readFile(path, content, 4096)) return {};
  return trimmed(std::string_view(content).substr(0, content.find('\n')));
}

std::optional<long> readSysNumber(const std::string& path) {
  std::string text = readSysValue(path);
  if (text.empty()) return std::nullopt;
  return numberIn(text, 0, 1L << 60);
}

std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return names;
  while (dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe): own stream
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(directory);
  // readdir promises no order. Sorting by name makes "the first battery" and "the first lid" the
  // same entry on every call.
  std::sort(names.begin(), names.end());
  return names;
}

// Rounds to whole minutes before splitting, so the minutes cannot show as 60: 1.999 hours is
// 119.94 minutes, rounds to 120 and gives "2:00".
std::string hoursAndMinutes(double hours) {
  long minutes = std::lround(hours * 60);
  char text[32];
  (void)std::snprintf(text, sizeof text, "%ld:%02ld", minutes / 60, minutes % 60);
  return text;
}

}  // namespace

PowerSources readSysPowerSources(const PowerLocations& locations) {
  PowerSources sources;
  bool onMains = false;
  for (const std::string& name : directoryEntries(locations.powerSupplyDirectory)) {
    std::string base = locations.powerSupplyDirectory + "/" + name + "/";
    std::string type = readSysValue(base + "type");
    if (type == "Mains" || type == "USB") {
      if (readSysNumber(base + "online").value_or(0) == 1) onMains = true;
      continue;
    }
    // The first usable battery wins, but the loop goes on, because a mains or USB entry may sort
    // after it.
    if (type != "Battery" || sources.battery) continue;
    // A missing `present` file counts as present; a readable value other than 1 rules the battery
    // out.
    if (readSysNumber(base + "present").value_or(1) != 1) continue;
    std::optional<long> capacity = readSysNumber(base + "capacity");
    // Without a capacity this entry is passed over, and a later battery can still be taken.
    if (!capacity) continue;
    Battery battery;
    battery.percent = static_cast<int>(std::min(*capacity, 100L));
    // Derived from the entry's name, so it stays the same for a battery while the process runs;
    // std::hash promises nothing across runs.
    battery.id = static_cast<long>(std::hash<std::string>{}(name) % 10000000);
    std::string status = readSysValue(base + "status");
    std::optional<long> now = readSysNumber(base + "energy_now");
    std::optional<long> full = readSysNumber(base + "energy_full");
    std::optional<long> rate = readSysNumber(base + "power_now");
    // All three values change together, so that they share a unit: energy over power and charge
    // over current both give hours.
    if (!now) {
      now = readSysNumber(base + "charge_now");
      full = readSysNumber(base + "charge_full");
      rate = readSysNumber(base + "current_now");
    }
    // A zero rate would divide by zero below, so no time is given then.
    bool hasRate = now && rate && *rate > 0;
    if (status == "Charging") {
      battery.state = "charging";
      // With 50000000 full, 25000000 now and a rate of 10000000, 2.5 hours are left: "2:30". A
      // reading above full counts as nothing left to charge.
      if (hasRate && full) {
        battery.remaining = hoursAndMinutes(static_cast<double>(std::max(0L, *full - *now)) /
                                            static_cast<double>(*rate));
      }
    } else if (status == "Discharging") {
      battery.state = "discharging";
      if (hasRate) {
        battery.remaining = hoursAndMinutes(static_cast<double>(*now) / static_cast<double>(*rate));
      }
    } else if (status == "Full") {
      battery.state = "charged";
      battery.remaining = "0:00";
    } else {
      // Any other status lands here, a missing or unreadable one included.
      battery.state = "AC attached";
      battery.remaining = "not charging";
    }
    sources.battery = battery;
  }
  if (sources.battery && !onMains && sources.battery->state == "discharging") {
    sources.drawingFrom = "Battery Power";
  }
  return sources;
}

int onlineCpus(const PowerLocations& locations) {
  // "0-3,8-11"
  std::string text = readSysValue(locations.cpuDirectory + "/online");
  int count = 0;
  // Adds up the comma-separated parts: "0-3,8-11" gives 4 + 4 = 8. A part that does not parse or
  // runs backwards adds nothing and does not spoil the rest.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string_view range = std::string_view(text).substr(start, end - start);
    std::size_t dash = range.find('-');
    std::optional<long> low = numberIn(range.substr(0, dash), 0, 1 << 20);
    std::optional<long> high =
        dash == std::string_view::npos ? low : numberIn(range.substr(dash + 1), 0, 1 << 20);
    if (low && high && *high >= *low) count += static_cast<int>(*high - *low + 1);
    start = end + 1;
  }
  if (count > 0) return count;
  long configured = ::sysconf(_SC_NPROCESSORS_ONLN);
  return configured > 0 ? static_cast<int>(configured) : 1;
}

std::optional<CpuPowerRecord> readSysCpuPower(const PowerLocations& locations) {
  std::optional<double> lowest;
  for (const std::string& name : directoryEntries(locations.cpuDirectory)) {
    // Lets "cpu0" through, but not "cpufreq" or "cpuidle", which have no number after the prefix.
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        !numberIn(std::string_view(name).substr(3), 0, 1 << 20)) {
      continue;
    }
    std::string base = locations.cpuDirectory + "/" + name + "/cpufreq/";
    std::optional<long> limit = readSysNumber(base + "scaling_max_freq");
    std::optional<long> maximum = readSysNumber(base + "cpuinfo_max_freq");
    if (!limit || !maximum || *maximum <= 0) continue;
    double share = 100.0 * static_cast<double>(*limit) / static_cast<double>(*maximum);
    lowest = std::min(lowest.value_or(share), share);
  }
  if (!lowest) return std::nullopt;
  CpuPowerRecord record;
  // A limit above the maximum would give a share over 100, hence the clamp.
  record.speedLimit = static_cast<int>(std::clamp(std::lround(*lowest), 0L, 100L));
  record.availableCpus = onlineCpus(locations);
  record.recordedAt = std::time(nullptr);
  return record;
}

std::optional<bool> readLidSwitch(const PowerLocations& locations) {
  // "state:      open" or "closed", one folder per lid.
  for (const std::string& name : directoryEntries(locations.lidSwitchDirectory)) {
    const std::string state = readSysValue(locations.lidSwitchDirectory + "/" + name + "/state");
    // rfind from position 0 is a prefix test. A lid with other text is passed over for the next
    // one.
    if (state.rfind("state:", 0) != 0) continue;
    const std::string value = trimmed(std::string_view(state).substr(6));
    if (value == "closed") return true;
    if (value == "open") return false;
  }
  return std::nullopt;
}

}  // namespace kavrel::power
