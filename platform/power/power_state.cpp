/*
 * Turns the simulation files into typed readings, or asks the machine's own readers when
 * readKeyValueFile reports an error_code. A ReadError, by contrast, is passed on to the caller, so
 * a malformed file is never covered up by a reading from the hardware. Entries are checked one by
 * one, and the first unknown key or bad value ends the reading. A file that exists but is empty
 * counts as an answer: no lid, no battery or no CPU record.
 */
#include "platform/power/power_state.h"

#include <sys/stat.h>

#include <string>

#include "platform/power/sys_readers.h"

namespace kavrel::power {
namespace {

// Accepts hours up to 999 and exactly two characters of minutes up to 59. In "4:10" the size 4
// less the colon's position 1 is 3, which passes; "4:7" gives 2 and is refused.
bool isDuration(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon != std::string_view::npos && colon > 0 && text.size() - colon == 3 &&
         numberIn(text.substr(0, colon), 0, 999) && numberIn(text.substr(colon + 1), 0, 59);
}

}  // namespace

std::variant<std::optional<bool>, ReadError> readLid(const PowerLocations& locations) {
  auto entries = readKeyValueFile(locations.lidFile);
  if (std::holds_alternative<std::error_code>(entries)) return readLidSwitch(locations);
  if (auto* error = std::get_if<ReadError>(&entries)) return *error;
  const std::string& path = locations.lidFile;
  // Stays empty when the file has no entries, which is how it says there is no lid.
  std::optional<bool> closed;
  for (const auto& [key, value] : std::get<KeyValues>(entries)) {
    if (key != "closed") return ReadError{unknownKey(path, key)};
    if (value != "yes" && value != "no") return ReadError{badValue(path, key, value)};
    closed = value == "yes";
  }
  return closed;
}

std::variant<PowerSources, ReadError> readPowerSources(const PowerLocations& locations) {
  auto entries = readKeyValueFile(locations.batteryFile);
  if (std::holds_alternative<std::error_code>(entries)) return readSysPowerSources(locations);
  if (auto* error = std::get_if<ReadError>(&entries)) return *error;
  const std::string& path = locations.batteryFile;
  PowerSources sources;
  // This has to come before the check for a missing percent, which would turn an empty file into
  // an error.
  if (std::get<KeyValues>(entries).empty()) return sources;  // a machine without a battery
  Battery battery;
  std::optional<std::string> drawingFrom;
  // Battery starts at 0 percent, which is also a valid reading, so a flag has to tell whether the
  // file gave one.
  bool hasPercent = false;
  for (const auto& [key, value] : std::get<KeyValues>(entries)) {
    if (key == "percent") {
      std::optional<long> number = numberIn(value, 0, 100);
      if (!number) return ReadError{badValue(path, key, value)};
      battery.percent = static_cast<int>(*number);
      hasPercent = true;
    } else if (key == "state") {
      if (value != "charging" && value != "discharging" && value != "charged" &&
          value != "finishing charge" && value != "AC attached") {
        return ReadError{badValue(path, key, value)};
      }
      battery.state = value;
    } else if (key == "remaining") {
      if (!isDuration(value) && value != "no estimate" && value != "not charging") {
        return ReadError{badValue(path, key, value)};
      }
      battery.remaining = value;
    } else if (key == "source") {
      if (value != "AC Power" && value != "Battery Power") {
        return ReadError{badValue(path, key, value)};
      }
      drawingFrom = value;
    } else if (key == "id") {
      std::optional<long> number = numberIn(value, 0, 999999999);
      if (!number) return ReadError{badValue(path, key, value)};
      battery.id = *number;
    } else {
      return ReadError{unknownKey(path, key)};
    }
  }
  if (!hasPercent) return ReadError{path + ": missing percent"};
  // Worked out after the loop, so the order of the keys does not matter. With no source given,
  // `percent = 15` alone keeps the default state "discharging" and yields "Battery Power", while
  // `state = charged` yields "AC Power".
  sources.drawingFrom =
      drawingFrom.value_or(battery.state == "discharging" ? "Battery Power" : "AC Power");
  sources.battery = battery;
  return sources;
}

std::variant<std::optional<CpuPowerRecord>, ReadError> readCpuPower(
    const PowerLocations& locations) {
  auto entries = readKeyValueFile(locations.thermalFile);
  if (std::holds_alternative<std::error_code>(entries)) return readSysCpuPower(locations);
  if (auto* error = std::get_if<ReadError>(&entries)) return *error;
  const std::string& path = locations.thermalFile;
  if (std::get<KeyValues>(entries).empty()) return std::optional<CpuPowerRecord>();
  CpuPowerRecord record;
  // Set before the loop, so that a CPU_Available_CPUs entry in the file replaces the machine's
  // count.
  record.availableCpus = onlineCpus(locations);
  struct stat st {};
  // The file's modification time serves as the time of the record; the current time steps in if
  // the file can no longer be examined.
  record.recordedAt = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
  for (const auto& [key, value] : std::get<KeyValues>(entries)) {
    // Choosing the field first lets one check and one assignment serve all three keys.
    int* field = key == "CPU_Scheduler_Limit"  ? &record.schedulerLimit
                 : key == "CPU_Speed_Limit"    ? &record.speedLimit
                 : key == "CPU_Available_CPUs" ? &record.availableCpus
                                               : nullptr;
    if (field == nullptr) return ReadError{unknownKey(path, key)};
    // The two limits stop at 100 and the CPU count at 4096, so 150 is refused for CPU_Speed_Limit
    // but accepted for CPU_Available_CPUs.
    std::optional<long> number = numberIn(value, 0, field == &record.availableCpus ? 4096 : 100);
    if (!number) return ReadError{badValue(path, key, value)};
    *field = static_cast<int>(*number);
  }
  return std::optional<CpuPowerRecord>(record);
}

}  // namespace kavrel::power
