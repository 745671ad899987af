#pragma once

// The blessing tool's changes, made only after every check has passed: the helper and its
// job file put into root's folders, and the job replaced in launchd.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/servicemanagement/blessing.h"
#include "platform/servicemanagement/blessing_constants.h"

namespace kavrel::servicemanagement {

struct InstallLocations {
  std::string helperToolsFolder = std::string(privilegedHelperToolsPath);
  std::string launchDaemonsFolder = std::string(launchDaemonsPath);
  std::string launchctl = std::string(launchctlPath);
  uid_t owner = 0;  // root
  gid_t group = 0;  // wheel
};

// <helperToolsFolder>/<label>: where the helper is installed and what its job runs.
std::string installedHelperPath(const InstallLocations& locations, std::string_view label);

// Installs <helperToolsFolder>/<label> (0544) and <launchDaemonsFolder>/<label>.plist
// (0644), each written to a new file in the same folder (O_EXCL, O_NOFOLLOW, unpredictable
// name) and renamed into place, then boots any loaded job of that label out of the system
// domain and bootstraps the new one. On any failure the earlier files are put back and an
// earlier job loaded again; no temporary file stays behind on any path.
Verdict installHelper(std::string_view label, std::string_view helper, std::string_view job,
                      const InstallLocations& locations = {});

}  // namespace kavrel::servicemanagement
