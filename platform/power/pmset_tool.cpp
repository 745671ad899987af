#include "platform/power/pmset_tool.h"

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
  std::size_t first = 0;
  if (arguments[0] == "-a" || arguments[0] == "-b" || arguments[0] == "-c" ||
      arguments[0] == "-u") {
    first = 1;  // disablesleep is one system-wide setting whatever the power source
  }
  if (arguments.size() != first + 2 || arguments[first] != "disablesleep" ||
      (arguments[first + 1] != "0" && arguments[first + 1] != "1")) {
    return usage(output);
  }
  if (effectiveUid != 0) {
    output.err += "'" + toolName + "' must be run as root...\n";
    return 1;
  }
  if (std::error_code error = setSleepDisabled(locations, arguments[first + 1] == "1" ? 1 : 0)) {
    output.err += "pmset: cannot change disablesleep: " + error.message() + "\n";
    return 1;
  }
  return 0;
}

}  // namespace kavrel::power
