#pragma once

// Fixed names, locations and reply texts of the power helper, in one place.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/helper_names.h"
#include "platform/posix/accounts.h"

namespace kavrel::helper {

namespace HelperPowerConstants {
// The Mach service name; also the launchd label, the file name, the bundle identifier and
// the code-signing identifier of the helper.
inline constexpr std::string_view machServiceName = HelperNames::serviceName;
// Bundle name and short version of the helper, as its information property list says.
inline constexpr std::string_view pingText = "KavrelHelper 1.0";
}  // namespace HelperPowerConstants

// Reply texts of the state-changing requests.
namespace replies {
inline constexpr std::string_view notAuthorized = "The requesting Kavrel client is not authorized.";
inline constexpr std::string_view installInvalid = "The Wakelatch installation request is invalid.";
inline constexpr std::string_view validationFailed =
    "The Wakelatch configuration failed validation.";
inline constexpr std::string_view installFailed = "Could not install the Wakelatch configuration.";
inline constexpr std::string_view removeFailed = "Could not remove the Wakelatch configuration.";
// A lock-on that the helper cannot record, so that a later start could not undo it.
inline constexpr std::string_view sleepNotRecorded = "Could not record the sleep lock.";
// pmset exited 0 but shows the setting unchanged.
inline constexpr std::string_view sleepSettingUnchanged = "The sleep setting did not change.";
}  // namespace replies

// Where the helper finds its tools and keeps its files. The program always uses the
// defaults; tests point them at a temporary folder and fake tools.
struct HelperLocations {
  std::string pmset = "/usr/bin/pmset";
  std::string visudo = "/usr/sbin/visudo";
  std::string sudoersPath{HelperNames::sudoersPath};
  // Where an earlier version kept the rule; only ever deleted.
  std::string legacySudoersPath{HelperNames::legacySudoersPath};
  // Folder of the rule's temporary file, which is validated before it is moved into place.
  std::string temporaryDirectory = "/private/tmp";
  // The helper's own folder for what must outlive it and a restart of the machine: the
  // record of a sleep-disable it switched on.
  std::string sleepRecordDirectory = "/private/var/db/com.kavrel.app.helper";
  std::function<std::optional<uid_t>(const std::string&)> accountUserId =
      [](const std::string& name) -> std::optional<uid_t> {
    const std::optional<posix::Account> account = posix::accountForName(name);
    if (!account) return std::nullopt;
    return account->uid;
  };
};

}  // namespace kavrel::helper
