#pragma once

// The fixed texts of Lid Protection: the four AppleScripts that the main app runs and the
// watchdog that launchd keeps running. They are the files beside this header, embedded at
// build time; nothing is substituted into them (each works out the user's paths itself).
//
// The scripts and the watchdog share files in the state folder
// "~/Library/Application Support/Kavrel/Wakelatch/": "active", whose modification time is
// the last heartbeat, and "snapshot", the sleep setting from before the first arming; and
// "lock", which the watchdog's passes, the arming and the disarm's removal take in turn.

#include <string_view>

namespace kavrel::installer::scripts {

// Arms protection; "Lid Protection enabled.".
std::string_view enableSource();
// The heartbeat; "Lid Protection renewed.".
std::string_view renewSource();
// Disarms; "Lid Protection disabled." or "Lid Protection was already disabled.".
std::string_view disableSource();
// Succeeds with "Lid Protection ready." only when the sudoers drop-in exists, sudo allows both
// pmset commands by it and the watchdog agent is running.
std::string_view statusSource();
// The zsh watchdog, without a final line end.
std::string_view watchdogText();

// Names of the compiled scripts and of the watchdog file.
inline constexpr std::string_view enableScriptName = "wakelatch-enable.scpt";
inline constexpr std::string_view renewScriptName = "wakelatch-renew.scpt";
inline constexpr std::string_view disableScriptName = "wakelatch-disable.scpt";
inline constexpr std::string_view statusScriptName = "wakelatch-status.scpt";
inline constexpr std::string_view watchdogName = "wakelatch-watchdog.sh";

}  // namespace kavrel::installer::scripts
