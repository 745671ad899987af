#include "platform/power/power_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "platform/posix/io.h"
#include "platform/posix/numbers.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::power {
namespace {

using posix::UniqueFd;

constexpr std::size_t kMaxFileSize = std::size_t{64} * 1024;

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// "key = value" lines; '#' starts a comment line; blank lines are skipped. A missing file
// is reported as ENOENT so callers can fall back.
std::variant<Entries, ReadError, std::error_code> readEntries(const std::string& path) {
  std::string content;
  if (std::error_code error = posix::readFile(path, content, kMaxFileSize)) {
    if (error == std::errc::no_such_file_or_directory) return error;
    return ReadError{path + ": " + error.message()};
  }
  Entries entries;
  std::size_t number = 0;
  for (std::size_t start = 0; start < content.size();) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = trim(std::string_view(content).substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;
    std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      return ReadError{path + ":" + std::to_string(number) + ": expected key = value"};
    }
    entries.emplace_back(trim(std::string_view(line).substr(0, equals)),
                         trim(std::string_view(line).substr(equals + 1)));
  }
  return entries;
}

std::optional<long> parseNumber(std::string_view text, long low, long high) {
  const std::optional<long> value = posix::parseNumber<long>(text);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

bool isDuration(std::string_view text) {
  std::size_t colon = text.find(':');
  return colon != std::string_view::npos && colon > 0 && text.size() - colon == 3 &&
         parseNumber(text.substr(0, colon), 0, 999) && parseNumber(text.substr(colon + 1), 0, 59);
}

std::string readSysValue(const std::string& path) {
  std::string content;
  if (posix::readFile(path, content, 4096)) return {};
  return trim(std::string_view(content).substr(0, content.find('\n')));
}

std::optional<long> readSysNumber(const std::string& path) {
  std::string text = readSysValue(path);
  if (text.empty()) return std::nullopt;
  return parseNumber(text, 0, 1L << 60);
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
  std::sort(names.begin(), names.end());
  return names;
}

std::string hoursAndMinutes(double hours) {
  long minutes = std::lround(hours * 60);
  char text[32];
  (void)std::snprintf(text, sizeof text, "%ld:%02ld", minutes / 60, minutes % 60);
  return text;
}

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
    if (type != "Battery" || sources.battery) continue;
    if (readSysNumber(base + "present").value_or(1) != 1) continue;
    std::optional<long> capacity = readSysNumber(base + "capacity");
    if (!capacity) continue;
    Battery battery;
    battery.percent = static_cast<int>(std::min(*capacity, 100L));
    battery.id = static_cast<long>(std::hash<std::string>{}(name) % 10000000);
    std::string status = readSysValue(base + "status");
    std::optional<long> now = readSysNumber(base + "energy_now");
    std::optional<long> full = readSysNumber(base + "energy_full");
    std::optional<long> rate = readSysNumber(base + "power_now");
    if (!now) {
      now = readSysNumber(base + "charge_now");
      full = readSysNumber(base + "charge_full");
      rate = readSysNumber(base + "current_now");
    }
    bool hasRate = now && rate && *rate > 0;
    if (status == "Charging") {
      battery.state = "charging";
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
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string_view range = std::string_view(text).substr(start, end - start);
    std::size_t dash = range.find('-');
    std::optional<long> low = parseNumber(range.substr(0, dash), 0, 1 << 20);
    std::optional<long> high =
        dash == std::string_view::npos ? low : parseNumber(range.substr(dash + 1), 0, 1 << 20);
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
    if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
        !parseNumber(std::string_view(name).substr(3), 0, 1 << 20)) {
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
  record.speedLimit = static_cast<int>(std::clamp(std::lround(*lowest), 0L, 100L));
  record.availableCpus = onlineCpus(locations);
  record.recordedAt = std::time(nullptr);
  return record;
}

std::string unknownKey(const std::string& path, const std::string& key) {
  return path + ": unknown key \"" + key + "\"";
}

std::string badValue(const std::string& path, const std::string& key, const std::string& value) {
  return path + ": invalid value \"" + value + "\" for " + key;
}

}  // namespace

std::variant<Settings, ReadError> readSettings(const PowerLocations& locations) {
  auto entries = readEntries(locations.settingsFile);
  if (std::holds_alternative<std::error_code>(entries)) return Settings{};
  if (auto* error = std::get_if<ReadError>(&entries)) return *error;
  Settings settings;
  for (const auto& [key, value] : std::get<Entries>(entries)) {
    if (key != "SleepDisabled") return ReadError{unknownKey(locations.settingsFile, key)};
    std::optional<long> number = parseNumber(value, 0, 1);
    if (!number) return ReadError{badValue(locations.settingsFile, key, value)};
    settings.sleepDisabled = static_cast<int>(*number);
  }
  return settings;
}

namespace {

// Opens the journal and locks it; settings and journal change only under this lock, so that
// concurrent runs are recorded in the order they took effect.
std::variant<UniqueFd, std::error_code> lockedJournal(const PowerLocations& locations) {
  if (std::error_code error = posix::makeDirectories(locations.directory, 0755)) return error;
  UniqueFd journal(::open(locations.journalFile.c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!journal) return posix::lastError();
  while (::flock(journal.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return posix::lastError();
  }
  return journal;
}

// "<seconds>.<nanoseconds> <what>\n", the time read now.
std::error_code appendToJournal(int journal, const std::string& what) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char stamp[48];
  (void)std::snprintf(stamp, sizeof stamp, "%lld.%09ld ", static_cast<long long>(now.tv_sec),
                      now.tv_nsec);
  return posix::writeAll(journal, stamp + what + "\n");
}

}  // namespace

std::error_code setSleepDisabled(const PowerLocations& locations, int value) {
  auto journal = lockedJournal(locations);
  if (auto* error = std::get_if<std::error_code>(&journal)) return *error;
  // A settings file this tool cannot read is not overwritten.
  if (std::holds_alternative<ReadError>(readSettings(locations))) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::string settings = "SleepDisabled = " + std::to_string(value) + "\n";
  if (std::error_code error = posix::writeFileAtomically(locations.settingsFile, settings, 0644)) {
    return error;
  }
  return appendToJournal(std::get<UniqueFd>(journal).get(),
                         "disablesleep " + std::to_string(value));
}

std::error_code recordSleepNow(const PowerLocations& locations) {
  auto journal = lockedJournal(locations);
  if (auto* error = std::get_if<std::error_code>(&journal)) return *error;
  return appendToJournal(std::get<UniqueFd>(journal).get(), "sleepnow");
}

std::optional<std::vector<std::string>> sleepJournalValues(std::string_view journal) {
  std::vector<std::string> values;
  while (!journal.empty()) {
    const std::size_t end = journal.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a line is whole or not there
    const std::string_view line = journal.substr(0, end);
    journal.remove_prefix(end + 1);
    // "<seconds>.<nanoseconds> disablesleep <value>" or "<seconds>.<nanoseconds> sleepnow"
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos) return std::nullopt;
    const std::string_view time = line.substr(0, first);
    const std::string_view event = line.substr(first + 1);
    const std::size_t dot = time.find('.');
    const auto digits = [](std::string_view text) {
      return !text.empty() &&
             std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string_view::npos || !digits(time.substr(0, dot)) ||
        time.size() - dot - 1 != 9 || !digits(time.substr(dot + 1))) {
      return std::nullopt;
    }
    if (event == "sleepnow") {
      values.emplace_back(event);
      continue;
    }
    constexpr std::string_view setting = "disablesleep ";
    const std::string_view value = event.substr(std::min(event.size(), setting.size()));
    if (!event.starts_with(setting) || (value != "0" && value != "1")) return std::nullopt;
    values.emplace_back(value);
  }
  return values;
}

std::variant<std::optional<bool>, ReadError> readLid(const PowerLocations& locations) {
  auto entries = readEntries(locations.lidFile);
  if (std::holds_alternative<std::error_code>(entries)) {
    // The Linux lid switch: "state:      open" or "closed", one folder per lid.
    for (const std::string& name : directoryEntries(locations.lidSwitchDirectory)) {
      const std::string state = readSysValue(locations.lidSwitchDirectory + "/" + name + "/state");
      if (state.rfind("state:", 0) != 0) continue;
      const std::string value = trim(std::string_view(state).substr(6));
      if (value == "closed") return std::optional<bool>(true);
      if (value == "open") return std::optional<bool>(false);
    }
    return std::optional<bool>();
  }
  if (auto* error = std::get_if<ReadError>(&entries)) return *error;
  const std::string& path = locations.lidFile;
  std::optional<bool> closed;
  for (const auto& [key, value] : std::get<Entries>(entries)) {
    if (key != "closed") return ReadError{unknownKey(path, key)};
    if (value != "yes" && value != "no") return ReadError{badValue(path, key, value)};
    closed = value == "yes";
  }
  return closed;
}

std::variant<PowerSources, ReadError> readPowerSources(const PowerLocations& locations) {
  auto entries = readEntries(locations.batteryFile);
  if (std::holds_alternative<std::error_code>(entries)) return readSysPowerSources(locations);
  if (auto* error = std::get_if<ReadError>(&entries)) return *error;
  const std::string& path = locations.batteryFile;
  PowerSources sources;
  if (std::get<Entries>(entries).empty()) return sources;  // a machine without a battery
  Battery battery;
  std::optional<std::string> drawingFrom;
  bool hasPercent = false;
  for (const auto& [key, value] : std::get<Entries>(entries)) {
    if (key == "percent") {
      std::optional<long> number = parseNumber(value, 0, 100);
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
      std::optional<long> number = parseNumber(value, 0, 999999999);
      if (!number) return ReadError{badValue(path, key, value)};
      battery.id = *number;
    } else {
      return ReadError{unknownKey(path, key)};
    }
  }
  if (!hasPercent) return ReadError{path + ": missing percent"};
  sources.drawingFrom =
      drawingFrom.value_or(battery.state == "discharging" ? "Battery Power" : "AC Power");
  sources.battery = battery;
  return sources;
}

std::variant<std::optional<CpuPowerRecord>, ReadError> readCpuPower(
    const PowerLocations& locations) {
  auto entries = readEntries(locations.thermalFile);
  if (std::holds_alternative<std::error_code>(entries)) return readSysCpuPower(locations);
  if (auto* error = std::get_if<ReadError>(&entries)) return *error;
  const std::string& path = locations.thermalFile;
  if (std::get<Entries>(entries).empty()) return std::optional<CpuPowerRecord>();
  CpuPowerRecord record;
  record.availableCpus = onlineCpus(locations);
  struct stat st {};
  record.recordedAt = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
  for (const auto& [key, value] : std::get<Entries>(entries)) {
    int* field = key == "CPU_Scheduler_Limit"  ? &record.schedulerLimit
                 : key == "CPU_Speed_Limit"    ? &record.speedLimit
                 : key == "CPU_Available_CPUs" ? &record.availableCpus
                                               : nullptr;
    if (field == nullptr) return ReadError{unknownKey(path, key)};
    std::optional<long> number = parseNumber(value, 0, field == &record.availableCpus ? 4096 : 100);
    if (!number) return ReadError{badValue(path, key, value)};
    *field = static_cast<int>(*number);
  }
  return std::optional<CpuPowerRecord>(record);
}

}  // namespace kavrel::power
