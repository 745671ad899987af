// launchd: supervises the jobs of the system domain and of users' GUI domains. In the
// sandbox it is the first process and runs the sandbox's command as its session.
//   launchd [--session-user NAME] [--session-directory DIR] [-- COMMAND ARGUMENTS…]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/launchd/daemon.h"

int main(int argc, char** argv) {
  using kavrel::launchd::Session;
  std::optional<Session> session;
  std::string user = "root";
  std::string directory = "/";
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--") {
      ++i;
      break;
    }
    if ((argument == "--session-user" || argument == "--session-directory") && i + 1 < argc) {
      (argument == "--session-user" ? user : directory) = argv[++i];
      continue;
    }
    (void)std::fprintf(
        stderr, "usage: launchd [--session-user NAME] [--session-directory DIR] [-- COMMAND…]\n");
    return 64;
  }
  if (i < argc) session = Session{std::vector<std::string>(argv + i, argv + argc), user, directory};
  if (::geteuid() != 0) {
    (void)std::fprintf(stderr, "launchd: must be run as root\n");
    return session ? 125 : 1;
  }
  return kavrel::launchd::runDaemon(kavrel::launchd::DaemonOptions{}, std::move(session));
}
