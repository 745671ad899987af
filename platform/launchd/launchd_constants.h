#pragma once

#include <chrono>
#include <string_view>

#include "platform/launchd/mach_service_name.h"

namespace kavrel::launchd {

inline constexpr std::string_view kRunDirectory = "/var/run/launchd";
// The control socket launchctl talks to.
inline constexpr std::string_view kControlSocketPath = "/var/run/launchd/control";
// Mach services of gui/<uid> live in /var/run/launchd/gui/<uid>/.
inline constexpr std::string_view kGuiServiceDirectory = "/var/run/launchd/gui";
// Property lists loaded into the system domain when launchd starts.
inline constexpr std::string_view kSystemDaemonDirectories[] = {"/System/Library/LaunchDaemons",
                                                                "/Library/LaunchDaemons"};
// A job is started again no sooner than this after its previous start.
inline constexpr std::chrono::seconds kThrottleInterval{10};
// The environment's PATH for every job.
inline constexpr std::string_view kJobPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// Largest property list launchd reads.
inline constexpr std::size_t kMaxPropertyListSize = 1024 * 1024;

}  // namespace kavrel::launchd
