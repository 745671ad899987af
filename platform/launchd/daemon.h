#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/launchd/launchd_constants.h"

namespace kavrel::launchd {

// Where launchd keeps its sockets and finds its boot-time property lists. The defaults
// are the real locations; tests may point them elsewhere.
struct DaemonOptions {
  std::string runDirectory{kRunDirectory};
  std::string controlSocketPath{kControlSocketPath};
  std::string systemServiceDirectory{kSystemServiceDirectory};
  std::string guiServiceDirectory{kGuiServiceDirectory};
  std::vector<std::string> bootDirectories{std::begin(kSystemDaemonDirectories),
                                           std::end(kSystemDaemonDirectories)};
  std::chrono::milliseconds throttleInterval{kThrottleInterval};
};

// A command launchd runs once it is ready, as `user`, with launchd's own environment plus
// the user's login variables; when it ends, launchd stops every job and exits with the
// command's status (128 + signal when a signal ended it).
struct Session {
  std::vector<std::string> arguments;  // arguments[0] is an absolute path
  std::string user = "root";
  std::string directory = "/";  // falls back to the user's home, then "/"
};

// Runs launchd until SIGTERM, SIGINT or SIGHUP (or the end of the session). Jobs are
// stopped before it returns. Returns the process exit status: the session's, 0 without
// a session, 1 when launchd could not start.
int runDaemon(const DaemonOptions& options, std::optional<Session> session);

}  // namespace kavrel::launchd
