#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "installer/engine/installer_settings.h"

namespace kavrel::installer {
namespace {

// The user database's entry for the real user id, read with as large a buffer as it needs.
template <class F>
auto withOwnEntry(F&& use) -> decltype(use(std::declval<const passwd&>())) {
  std::vector<char> buffer(16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return {};
    return use(*found);
  }
}

std::optional<std::string> homeFromUserDatabase() {
  return withOwnEntry([](const passwd& entry) -> std::optional<std::string> {
    if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return std::nullopt;
    return std::string(entry.pw_dir);
  });
}

}  // namespace

InstallerLocations InstallerLocations::forHome(const std::optional<std::string>& home) {
  if (!home || home->empty() || home->front() != '/') return {};
  std::string base = *home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  return {
      .scriptsDirectory = base + "/Library/Application Scripts/com.tamsel.kavrel",
      .stateDirectory = base + "/Library/Application Support/Kavrel/Wakelatch",
      .launchAgentFile = base + "/Library/LaunchAgents/" +
                         std::string(WakelatchConstants::watchdogLabel) + ".plist",
  };
}

const InstallerLocations& InstallerLocations::ofCurrentUser() {
  static const InstallerLocations locations = forHome(homeFromUserDatabase());
  return locations;
}

const std::string& currentUserName() {
  static const std::string name = withOwnEntry([](const passwd& entry) -> std::string {
    return entry.pw_name != nullptr ? std::string(entry.pw_name) : std::string();
  });
  return name;
}

}  // namespace kavrel::installer
