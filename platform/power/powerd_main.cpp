// powerd: the power daemon, a root job of the system domain. It takes its Mach service
// socket from launchd and journals the sleeps that `pmset sleepnow` asks for.
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "platform/power/power_daemon.h"
#include "platform/xpc/checkin.h"

int main() {
  std::error_code error;
  const int listening = kavrel::xpc::detail::checkedInSocket(
      kavrel::power::kPowerDaemonService,
      kavrel::xpc::detail::ActivationEnvironment::ofThisProcess(), ::getpid(), error);
  if (listening < 0) {
    (void)std::fprintf(stderr, "powerd: no socket from launchd: %s\n", error.message().c_str());
    return 1;
  }
  const kavrel::power::PowerLocations locations;
  for (;;) kavrel::power::serveOneRequest(listening, locations);
}
