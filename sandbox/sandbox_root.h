#pragma once

#include <string>
#include <vector>

#include "sandbox/manifest.h"

namespace kavrel::sandbox {

// The sandbox's account: an administrator with a password from the settings.
inline constexpr const char* kUserName = "alice";
inline constexpr unsigned kUserId = 501;
inline constexpr unsigned kStaffGroupId = 20;
inline constexpr unsigned kAdminGroupId = 80;
inline constexpr const char* kUserHome = "/Users/alice";
inline constexpr const char* kUserShell = "/bin/zsh";
// A second account that is no administrator, for what must be refused to such users. Same
// password, staff only, home /Users/bob.
inline constexpr const char* kStandardUserName = "bob";
inline constexpr unsigned kStandardUserId = 502;
// sudo's askpass: the platform's password prompt.
inline constexpr const char* kAskpassPath = "/System/Library/CoreServices/SecurityAgent";
// Where the system's own stat stays for the BSD-style wrapper at /usr/bin/stat.
inline constexpr const char* kSystemStatPath = "/usr/libexec/kavrel-sandbox/stat";
inline constexpr const char* kLaunchdPath = "/sbin/launchd";

struct RootPlan {
  std::string buildDirectory;            // absolute, resolved
  std::vector<std::string> hostFolders;  // must stay visible at their own paths inside
  std::vector<ManifestEntry> products;   // only those present in the build folder
  // A host folder that stays writable at its own path inside, for what a run leaves for
  // the host to keep (screenshots, say); empty for none.
  std::string outputFolder;
  // Coverage builds: the host folder of the coverage counts, writable at its own path too,
  // so that what runs inside, as any user, adds its counts to the host's; empty for none.
  std::string countsFolder;
  std::string password;
};

// Runs in a fresh mount namespace (and as the first process of a fresh pid namespace):
// mounts the overlay over the host root and the kernel file systems, makes the overlay
// the root, and lays out the Mac-shaped system inside it. Nothing reaches the host:
// every change lands in the overlay's memory-backed upper layer. Returns an error text,
// empty on success.
std::string buildRoot(const RootPlan& plan);

}  // namespace kavrel::sandbox
