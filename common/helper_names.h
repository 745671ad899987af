#pragma once

// The power helper's names and the paths both sides of it must agree on, in one place: the
// helper serves and writes them, the installer and the main app reach and probe them.

#include <string_view>

namespace kavrel::HelperNames {

// The Mach service name; also the launchd label, the file name, the bundle identifier and
// the code-signing identifier of the helper.
inline constexpr std::string_view serviceName = "com.kavrel.app.helper";
// The sudoers drop-in the helper writes for the user and the installer's probe looks for.
inline constexpr std::string_view sudoersPath = "/private/etc/sudoers.d/kavrel_wakelatch";
// Where an earlier version kept the rule; only ever deleted.
inline constexpr std::string_view legacySudoersPath = "/private/etc/sudoers.d/com.kavrel.wakelatch";

}  // namespace kavrel::HelperNames
