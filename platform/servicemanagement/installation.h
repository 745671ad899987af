#pragma once

// The blessing tool's changes, made only after every check has passed: the helper and its
// job file put into root's folders, and the job replaced in launchd.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/servicemanagement/blessing.h"
#include "platform/servicemanagement/blessing_constants.h"

namespace kavrel::servicemanagement {

// The points of an install between which a test may stop it (blesshelper_stepping).
enum class InstallStep {
  temporariesWritten,  // both new files written under temporary names
  earlierKept,         // the installed files have a second name
  helperRenamed,       // the new helper in place
  jobRenamed,          // the new job file in place
  bootedOut,           // the earlier job unloaded
  bootstrapped,        // the new job loaded
};

struct InstallLocations {
  std::string helperToolsFolder = std::string(privilegedHelperToolsPath);
  std::string launchDaemonsFolder = std::string(launchDaemonsPath);
  std::string launchctl = std::string(launchctlPath);
  uid_t owner = 0;  // root
  gid_t group = 0;  // wheel
  // Called at each step; the tool itself sets nothing here.
  std::function<void(InstallStep)> stepReached;
};

// <helperToolsFolder>/<label>: where the helper is installed and what its job runs.
std::string installedHelperPath(const InstallLocations& locations, std::string_view label);

// Installs <helperToolsFolder>/<label> (0544) and <launchDaemonsFolder>/<label>.plist
// (0644), each written to a new file in the same folder (O_EXCL, O_NOFOLLOW, unpredictable
// name) and renamed into place, then boots any loaded job of that label out of the system
// domain and bootstraps the new one. On any failure the earlier files are put back and an
// earlier job loaded again; no temporary file stays behind on any path. Every signal that
// can be held is held from the first file written to the end (the job loaded or the
// earlier one back), and takes effect after it: an interrupted blessing leaves the old
// helper or the new one loaded. Concurrent installs take turns; what a killed one left
// (root's regular files of the temporary names) is removed first.
Verdict installHelper(std::string_view label, std::string_view helper, std::string_view job,
                      const InstallLocations& locations = {});

}  // namespace kavrel::servicemanagement
