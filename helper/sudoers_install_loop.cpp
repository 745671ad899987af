// For the test of killed installs: installs the rule in the folders given, for two names of
// the caller's own account in turn, with the real visudo, until it is killed.
//
//   kavrel_sudoers_install_loop TEMPORARY_FOLDER SUDOERS_PATH

#include <unistd.h>

#include <cstdio>
#include <string>

#include "helper/sudoers_rule.h"

int main(int argc, char** argv) {
  using namespace kavrel::helper;
  if (argc != 3) {
    (void)std::fputs("usage: kavrel_sudoers_install_loop TEMPORARY_FOLDER SUDOERS_PATH\n", stderr);
    return 64;
  }
  HelperLocations locations;
  locations.temporaryDirectory = argv[1];
  locations.sudoersPath = argv[2];
  locations.legacySudoersPath = locations.sudoersPath + "-legacy";
  locations.accountUserId = [](const std::string&) { return geteuid(); };
  for (unsigned i = 0;; ++i) {
    if (!installSudoersRule(i % 2 == 0 ? "bob" : "alice", geteuid(), locations).succeeded) {
      return 1;
    }
  }
}
