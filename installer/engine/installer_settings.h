#pragma once

// Everything the installer engine touches outside itself, in one place: the fixed names,
// texts and time limits, the user's locations, the tools, the helper's service folder and
// the blessing calls. The programs always use the defaults; tests point a copy at a
// temporary home, fake tools and a fake helper.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/helper_names.h"
#include "platform/launchd/mach_service_name.h"
#include "platform/osa/user_apple_script_task.h"
#include "platform/servicemanagement/service_management.h"
#include "platform/xpc/connection.h"

namespace kavrel::installer {

namespace WakelatchConstants {
// The power helper's launchd label and Mach service name.
inline constexpr std::string_view helperLabel = HelperNames::serviceName;
// The watchdog's LaunchAgent label.
inline constexpr std::string_view watchdogLabel = "com.kavrel.wakelatch.watchdog";
// Interaction allowed, extend rights, pre-authorize.
inline constexpr servicemanagement::AuthorizationFlags authorizationFlags =
    servicemanagement::kAuthorizationFlagInteractionAllowed |
    servicemanagement::kAuthorizationFlagExtendRights |
    servicemanagement::kAuthorizationFlagPreAuthorize;
}  // namespace WakelatchConstants

// The status lines of install and remove.
namespace messages {
inline constexpr std::string_view noAdministratorAccess = "Could not request administrator access.";
inline constexpr std::string_view notInstalled = "Lid Protection could not be installed.";
inline constexpr std::string_view filesNotInstalled =
    "Lid Protection files could not be installed.";
inline constexpr std::string_view permissionsNotConfigured =
    "Lid Protection permissions could not be configured.";
inline constexpr std::string_view installed = "Lid Protection installed. Return to Kavrel and arm.";
inline constexpr std::string_view disarmFirst = "Disarm Kavrel first, then remove Lid Protection.";
inline constexpr std::string_view permissionsNotRemoved =
    "Lid Protection permissions could not be removed.";
inline constexpr std::string_view filesNotRemoved = "Lid Protection files could not be removed.";
inline constexpr std::string_view removed =
    "Lid Protection removed. Normal macOS sleep is restored.";
}  // namespace messages

// How long a caller waits. The programs always wait these exact times; only tests shorten
// them.
struct WaitLimits {
  std::chrono::duration<double> ping{3.0};       // pingWithReply:
  std::chrono::duration<double> request{8.0};    // the helper's two configuration requests
  std::chrono::duration<double> scriptRun{8.0};  // one compiled script
};

// Where the artefacts go. Paths without a trailing slash. Without a home folder (no entry
// in the user database) the two home paths are empty and the state folder is absent, so
// nothing is created or deleted anywhere else.
struct InstallerLocations {
  std::string scriptsDirectory;               // ~/Library/Application Scripts/com.tamsel.kavrel
  std::optional<std::string> stateDirectory;  // ~/Library/Application Support/Kavrel/Wakelatch
  std::string launchAgentFile;  // ~/Library/LaunchAgents/com.kavrel.wakelatch.watchdog.plist

  static InstallerLocations forHome(const std::optional<std::string>& home);
  // The running user's, from the user database (not the environment); worked out once per
  // process, on first use, safely from any thread.
  static const InstallerLocations& ofCurrentUser();
};

// The login name of the running user from the user database, worked out once per process;
// empty when the database has no entry for the real user id.
const std::string& currentUserName();

// Authorization Services and the blessing, as install calls them.
struct Blessing {
  std::function<servicemanagement::OSStatus(servicemanagement::AuthorizationFlags,
                                            servicemanagement::AuthorizationRef*)>
      authorizationCreate = [](servicemanagement::AuthorizationFlags flags,
                               servicemanagement::AuthorizationRef* authorization) {
        return servicemanagement::AuthorizationCreate(nullptr, nullptr, flags, authorization);
      };
  std::function<servicemanagement::OSStatus(servicemanagement::AuthorizationRef,
                                            servicemanagement::AuthorizationFlags)>
      authorizationFree = servicemanagement::AuthorizationFree;
  std::function<bool(std::string_view domain, std::string_view label,
                     servicemanagement::AuthorizationRef, servicemanagement::CFErrorRef*)>
      jobBless = [](std::string_view domain, std::string_view label,
                    servicemanagement::AuthorizationRef authorization,
                    servicemanagement::CFErrorRef* error) {
        return servicemanagement::SMJobBless(domain, label, authorization, error);
      };
};

struct InstallerSettings {
  InstallerLocations locations = InstallerLocations::ofCurrentUser();
  std::string userName = currentUserName();  // whom the sudoers rule is for
  uid_t userId = ::getuid();                 // of the gui/<uid> launchd domain
  std::string osacompile = "/usr/bin/osacompile";
  std::string launchctl = "/bin/launchctl";
  std::string sudoersFile{HelperNames::sudoersPath};
  std::string scriptRunner = osa::UserScriptTaskOptions{}.runnerPath;
  std::filesystem::path systemServiceFolder{launchd::kSystemServiceDirectory};
  WaitLimits limits;
  Blessing blessing;
};

}  // namespace kavrel::installer
