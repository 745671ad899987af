// The power helper: launchd starts it as root in the system domain and hands it the socket
// of its Mach service. It takes no arguments, environment or configuration.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "helper/helper_constants.h"
#include "helper/helper_power_service.h"
#include "platform/xpc/listener.h"

namespace {

// Tools the helper runs inherit standard input and output, and nothing the helper opens
// must land on them.
void openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

}  // namespace

int main() {
  using namespace kavrel;
  openMissingStandardDescriptors();
  helper::HelperListenerDelegate helperDelegate;
  xpc::Listener helperListener =
      xpc::Listener::forMachService(helper::HelperPowerConstants::machServiceName);
  helperListener.setDelegate(&helperDelegate);
  helperListener.resume();
  // The runtime serves connections on threads of its own; this thread only keeps the
  // process alive.
  while (true) pause();
  return 0;
}
