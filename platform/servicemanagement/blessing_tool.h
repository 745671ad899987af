#pragma once

// blesshelper LABEL: the privileged half of SMJobBless, run as root through sudo by the app
// that blesses. It finds that app from its own process tree, checks the app's and the
// helper's signatures against each other's requirements, and only then installs the helper
// and replaces its launchd job. Its verdict goes to standard output (blessing.h); a reason
// for a refusal goes to standard error and the log.

#include "platform/servicemanagement/installation.h"

namespace kavrel::servicemanagement {

// The tool's whole run; its exit status. The tool uses the default locations.
int runBlessingTool(int argc, char** argv, const InstallLocations& locations = {});

}  // namespace kavrel::servicemanagement
