// The power helper: launchd starts it as root in the system domain and hands it the socket
// of its Mach service. It takes no arguments, environment or configuration.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "helper/helper_constants.h"
#include "helper/helper_power_service.h"
#include "helper/sleep_lock.h"
#include "helper/sleep_record.h"
#include "helper/sudoers_rule.h"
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
  // What an earlier run left when it was killed goes before anyone is served.
  helper::HelperPowerSettings settings;
  helper::removeStaleRuleFiles(settings.locations);
  settings.sleepRecord =
      std::make_shared<helper::SleepRecord>(settings.locations.sleepRecordDirectory);
  helper::giveBackSleepOfAnEarlierRun(settings.locations.pmset, *settings.sleepRecord);
  helper::HelperListenerDelegate helperDelegate(std::move(settings));
  xpc::Listener helperListener =
      xpc::Listener::forMachService(helper::HelperPowerConstants::machServiceName);
  helperListener.setDelegate(&helperDelegate);
  helperListener.resume();
  // The runtime serves connections on threads of its own; this thread only keeps the
  // process alive.
  while (true) pause();
  return 0;
}
