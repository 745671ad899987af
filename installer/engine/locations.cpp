/*
 * Turns a home folder into the fixed artefact paths, and looks up the real user's home and login
 * name in the user database, each worked out once in a function-local static.
 */
#include <unistd.h>

#include "installer/engine/installer_settings.h"
#include "platform/posix/accounts.h"

namespace kavrel::installer {

InstallerLocations InstallerLocations::forHome(const std::optional<std::string>& home) {
  if (!home || home->empty() || home->front() != '/') return {};
  std::string base = *home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // A home of "/" becomes an empty base, so paths start with "/Library" and not "//Library";
  // "/Users/alice//" was already cut to "/Users/alice".
  if (base == "/") base.clear();
  return {
      .scriptsDirectory = base + "/Library/Application Scripts/com.tamsel.kavrel",
      .stateDirectory = base + "/Library/Application Support/Kavrel/Wakelatch",
      .launchAgentFile = base + "/Library/LaunchAgents/" +
                         std::string(WakelatchConstants::watchdogLabel) + ".plist",
  };
}

const InstallerLocations& InstallerLocations::ofCurrentUser() {
  static const InstallerLocations locations = forHome(posix::realUserHome());
  return locations;
}

const std::string& currentUserName() {
  static const std::string name = [] {
    std::optional<posix::Account> account = posix::accountForUid(::getuid());
    return account ? std::move(account->name) : std::string();
  }();
  return name;
}

}  // namespace kavrel::installer
