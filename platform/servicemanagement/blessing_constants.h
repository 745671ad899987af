#pragma once

// The fixed places and texts of the blessing: where SMJobBless finds its tools, where the
// blessing tool installs, and how the two speak.

#include <cstddef>
#include <string_view>

namespace kavrel::servicemanagement {

inline constexpr std::string_view sudoPath = "/usr/bin/sudo";
// The privileged blessing tool, run as root through sudo.
inline constexpr std::string_view blessingToolPath = "/usr/libexec/blesshelper";
// The platform's password prompt, sudo's askpass (`Path askpass` in /etc/sudo.conf).
inline constexpr std::string_view securityAgentPath = "/System/Library/CoreServices/SecurityAgent";
inline constexpr std::string_view launchctlPath = "/bin/launchctl";

inline constexpr std::string_view privilegedHelperToolsPath = "/Library/PrivilegedHelperTools";
inline constexpr std::string_view launchDaemonsPath = "/Library/LaunchDaemons";

// Inside an app bundle: the information property list and the helpers' folder.
inline constexpr std::string_view bundleInfoPlistPath = "Contents/Info.plist";
inline constexpr std::string_view bundleExecutableFolder = "Contents/MacOS";
inline constexpr std::string_view bundleHelperFolder = "Contents/Library/LaunchServices";

// The prompt sudo hands the password prompt: the app's name, then this.
inline constexpr std::string_view blessPromptSuffix = " is trying to install a new helper tool.";
// Longest display name put into the prompt, in bytes of UTF-8.
inline constexpr std::size_t maxDisplayNameSize = 128;

// Bounds on what is read from a bundle.
inline constexpr std::size_t maxInfoPlistSize = std::size_t{1} << 20;
inline constexpr std::size_t maxHelperSize = std::size_t{64} << 20;

}  // namespace kavrel::servicemanagement
