#pragma once

// What launchd registers and the IPC runtime looks up: the rule for a Mach service name and
// the folder of the system domain's services, in one place for both sides.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kavrel::launchd {

// Mach services of the system domain: one socket per name, connectable by everyone.
inline constexpr std::string_view kSystemServiceDirectory = "/var/run/launchd/system";

// The longest name whose socket path in the system domain still fits a Unix socket address
// (108 bytes with its terminating NUL).
inline constexpr std::size_t kMaxMachServiceNameLength = 80;

// A Mach service name becomes a file name under the domain's socket folder, so it is
// limited to letters, digits, '.', '_' and '-', does not start with '.', and is short
// enough for a socket path.
constexpr bool isValidMachServiceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxMachServiceNameLength || name.front() == '.') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

static_assert(kSystemServiceDirectory.size() + 1 + kMaxMachServiceNameLength < 108);

}  // namespace kavrel::launchd
