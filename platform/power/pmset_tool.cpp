/*
 * Runs a pmset command line and formats its reports. runPmset tells the three forms apart by the
 * first argument: -g reads and prints, sleepnow sends a request to the power daemon, and the rest
 * must be a disablesleep change, which needs root. Reports go through print, which joins a reading
 * to its format function. Text is collected in ToolOutput instead of being printed, and every
 * failure adds to err and returns 1.
 */
#include "platform/power/pmset_tool.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/power/power_daemon.h"

namespace kavrel::power {
namespace {

constexpr const char* kUsage =
    "Usage: pmset [-a | -b | -c | -u] <setting> <value>\n"
    "   or: pmset -g [live | custom | batt | ps | therm]\n"
    "   or: pmset sleepnow\n"
    "Settings: disablesleep (0 or 1)\n";

int usage(ToolOutput& output) {
  output.err += kUsage;
  return 1;
}

// Takes a finished reading: a ReadError becomes a message and status 1, and format is then not
// called. Value is deduced from the reading, so each report pairs its own read and format
// functions.
template <typename Value, typename Format>
int print(const std::variant<Value, ReadError>& reading, Format format, ToolOutput& output) {
  if (const auto* error = std::get_if<ReadError>(&reading)) {
    output.err += "pmset: " + error->message + "\n";
    return 1;
  }
  output.out += format(std::get<Value>(reading));
  return 0;
}

}  // namespace

int runPmset(const std::vector<std::string>& arguments, const std::string& toolName,
             uid_t effectiveUid, const PowerLocations& locations, ToolOutput& output) {
  if (arguments.empty()) return usage(output);
  if (arguments[0] == "-g") {
    if (arguments.size() > 2) return usage(output);
    // A bare "-g" means "-g live", which prints the same as "-g custom".
    std::string what = arguments.size() == 2 ? arguments[1] : "live";
    if (what == "live" || what == "custom") {
      return print(readSettings(locations), formatSettings, output);
    }
    if (what == "batt" || what == "ps") {
      return print(readPowerSources(locations), formatPowerSources, output);
    }
    if (what == "therm") return print(readCpuPower(locations), formatThermal, output);
    return usage(output);
  }
  if (arguments[0] == "sleepnow") {
    if (arguments.size() != 1) return usage(output);
    // Anyone may: the power daemon, not this process, puts the machine to sleep.
    if (std::error_code error = requestSleepNow(locations)) {
      output.err +=
          "pmset: the power daemon did not put the machine to sleep: " + error.message() + "\n";
      return 1;
    }
    output.out += "Sleeping now...\n";
    return 0;
  }
  // The index of the setting's name: 0 for "disablesleep 1", 1 for "-a disablesleep 1".
  std::size_t first = 0;
  if (arguments[0] == "-a" || arguments[0] == "-b" || arguments[0] == "-c" ||
      arguments[0] == "-u") {
    first = 1;  // disablesleep is one system-wide setting whatever the power source
  }
  // The size is tested first so that both indexes are in range: "-a" alone has size 1 where 3 is
  // needed, and the test ends there.
  if (arguments.size() != first + 2 || arguments[first] != "disablesleep" ||
      (arguments[first + 1] != "0" && arguments[first + 1] != "1")) {
    return usage(output);
  }
  // Checked after the syntax, so a malformed command gets the usage text from any user, and before
  // the change, so nothing is written without root.
  if (effectiveUid != 0) {
    output.err += "'" + toolName + "' must be run as root...\n";
    return 1;
  }
  // Only "0" and "1" get this far, so whatever is not "1" is 0.
  if (std::error_code error = setSleepDisabled(locations, arguments[first + 1] == "1" ? 1 : 0)) {
    output.err += "pmset: cannot change disablesleep: " + error.message() + "\n";
    return 1;
  }
  return 0;
}

std::string formatSettings(const Settings& settings) {
  // The stand-in models a laptop's energy settings as shipped; only SleepDisabled changes.
  static constexpr std::pair<const char*, const char*> kCurrentlyInUse[] = {
      {"standby", "1"},
      {"Sleep On Power Button", "1"},
      {"hibernatefile", "/var/vm/sleepimage"},
      {"powernap", "1"},
      {"networkoversleep", "0"},
      {"disksleep", "10"},
      {"sleep", "1"},
      {"hibernatemode", "3"},
      {"ttyskeepawake", "1"},
      {"displaysleep", "2"},
      {"tcpkeepalive", "1"},
      {"lowpowermode", "0"},
      {"womp", "0"},
  };
  std::string out = "System-wide power settings:\n";
  // The line is left out when no value is set; a value of 0 is still printed, because the test is
  // for presence.
  if (settings.sleepDisabled)
    out += " SleepDisabled\t\t" + std::to_string(*settings.sleepDisabled) + "\n";
  out += "Currently in use:\n";
  for (const auto& [name, value] : kCurrentlyInUse) {
    // Names are padded to 20 columns so that the values line up. A longer name is not cut: "Sleep
    // On Power Button" has 21 characters and moves its value one column to the right.
    char line[128];
    (void)std::snprintf(line, sizeof line, " %-20s %s\n", name, value);
    out += line;
  }
  return out;
}

std::string formatPowerSources(const PowerSources& sources) {
  std::string out = "Now drawing from '" + sources.drawingFrom + "'\n";
  // Without a battery the report is the "Now drawing from" line alone.
  if (sources.battery) {
    const Battery& battery = *sources.battery;
    // Two texts stand for themselves, "no estimate" in parentheses and "not charging" as it is.
    // Any other is taken as a time, so "3:15" becomes "3:15 remaining".
    std::string remaining = battery.remaining == "no estimate" ? "(no estimate)"
                            : battery.remaining == "not charging"
                                ? "not charging"
                                : battery.remaining + " remaining";
    out += " -InternalBattery-0 (id=" + std::to_string(battery.id) + ")\t" +
           std::to_string(battery.percent) + "%; " + battery.state + "; " + remaining +
           " present: true\n";
  }
  return out;
}

std::string formatThermal(const std::optional<CpuPowerRecord>& record) {
  std::string out =
      "Note: No thermal warning level has been recorded\n"
      "Note: No performance warning level has been recorded\n";
  // Without a record a third note follows the two fixed ones; with one, the time and the three
  // limits follow them instead.
  if (!record) return out + "Note: No CPU power status has been recorded\n";
  // The record's time is shown in the time zone of the process that prints it, with %z adding the
  // offset, such as +0100.
  std::tm local{};
  ::localtime_r(&record->recordedAt, &local);
  char when[64];
  (void)std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
  out += std::string(when) + " CPU Power notify\n";
  out += "\tCPU_Scheduler_Limit \t= " + std::to_string(record->schedulerLimit) + "\n";
  out += "\tCPU_Available_CPUs \t= " + std::to_string(record->availableCpus) + "\n";
  out += "\tCPU_Speed_Limit \t= " + std::to_string(record->speedLimit) + "\n";
  return out;
}

}  // namespace kavrel::power
