/*
 * Answers an ioreg command line about a single object, the root domain. The arguments are parsed
 * first, then the lid is read and the property list built from it, and only then do the filters
 * apply, because -k asks whether a property is in that list. Text is appended to the caller's
 * ToolOutput. The status is 1 for bad usage or a failed lid reading and 0 otherwise, even when
 * nothing matched.
 */
#include "platform/power/ioreg_tool.h"

#include <optional>
#include <utility>

namespace kavrel::power {
namespace {

constexpr const char* kUsage = "usage: ioreg [-lr] [-c class] [-d depth] [-k key] [-n name]\n";

constexpr std::string_view kRootDomain = "IOPMrootDomain";

int usage(ToolOutput& output) {
  output.err += kUsage;
  return 1;
}

std::string yesNo(bool value) {
  return value ? "Yes" : "No";
}

}  // namespace

int runIoreg(const std::vector<std::string>& arguments, const PowerLocations& locations,
             ToolOutput& output) {
  std::optional<std::string> key, className, name;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "-r" || option == "-l") continue;
    if (option != "-k" && option != "-c" && option != "-n" && option != "-d") return usage(output);
    if (i + 1 == arguments.size()) return usage(output);
    // The next argument is the value whatever it looks like, so "-k -r" asks for a property named
    // "-r". A repeated option keeps its last value.
    const std::string& value = arguments[++i];
    if (option == "-k") key = value;
    if (option == "-c") className = value;
    if (option == "-n") name = value;
    // The depth is checked but changes nothing in the output: 1 and 9999 print the same, while
    // "-1", "deep" and "10000" are usage errors.
    if (option == "-d" &&
        (value.empty() || value.find_first_not_of("0123456789") != std::string::npos ||
         value.size() > 4)) {
      return usage(output);
    }
  }
  const auto lid = readLid(locations);
  if (const auto* error = std::get_if<ReadError>(&lid)) {
    output.err += "ioreg: " + error->message + "\n";
    return 1;
  }
  const std::optional<bool> closed = std::get<std::optional<bool>>(lid);
  std::vector<std::pair<std::string, std::string>> properties;
  // This tests whether there is a lid reading, not whether the lid is closed: an open lid still
  // lists both properties, with AppleClamshellState as No.
  if (closed) {
    properties = {{"AppleClamshellCausesSleep", yesNo(true)},
                  {"AppleClamshellState", yesNo(*closed)}};
  }
  properties.emplace_back("IOSleepSupported", yesNo(true));
  const auto has = [&](const std::string& wanted) {
    for (const auto& property : properties)
      if (property.first == wanted) return true;
    return false;
  };
  // Filters that were given must all hold; one that was not given excludes nothing.
  if ((key && !has(*key)) || (className && *className != kRootDomain) ||
      (name && *name != kRootDomain)) {
    return 0;  // nothing matched, as ioreg says it: no output
  }
  output.out +=
      "+-o IOPMrootDomain  <class IOPMrootDomain, id 0x100000110, registered, matched, "
      "active, busy 0 (0 ms), retain 46>\n  {\n";
  for (const auto& [property, value] : properties) {
    output.out += "    \"" + property + "\" = " + value + "\n";
  }
  output.out += "  }\n";
  return 0;
}

}  // namespace kavrel::power
