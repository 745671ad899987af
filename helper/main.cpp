// The power helper: launchd starts it as root in the system domain and hands it the socket
// of its Mach service. It takes no arguments, environment or configuration.

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "build_settings.h"
#include "helper/files.h"
#include "helper/helper_constants.h"
#include "helper/helper_log.h"
#include "helper/helper_power_service.h"
#include "helper/sleep_lock.h"
#include "helper/sleep_record.h"
#include "helper/sudoers_rule.h"
#include "platform/xpc/listener.h"

#if KAVREL_COVERAGE
extern "C" void __gcov_dump();  // NOLINT(bugprone-reserved-identifier): gcc's own
#endif

int main() {
  using namespace kavrel;
  // launchd ends the helper with SIGTERM (at bootout, and when a blessing replaces it);
  // held from here on (every thread inherits that), it is taken below by this thread,
  // which gives back the sleep the helper holds before the process ends.
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signal);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  os_log(helper::logs::lifecycle(), "starting, pid %d", static_cast<int>(::getpid()));
  // Tools the helper runs inherit standard input and output, and nothing the helper opens
  // (a client's socket, a pidfd) must land on them: without all three it does not serve.
  if (!helper::openMissingStandardDescriptors()) {
    os_log_fault(helper::logs::lifecycle(),
                 "not serving: a closed standard descriptor cannot be opened on /dev/null");
    oslog::waitUntilLogRead(std::chrono::seconds(1));
    return 1;
  }
  // What an earlier run left when it was killed goes before anyone is served.
  helper::HelperPowerSettings settings;
  helper::removeStaleRuleFiles(settings.locations);
  settings.sleepRecord =
      std::make_shared<helper::SleepRecord>(settings.locations.sleepRecordDirectory);
  helper::giveBackSleepOfAnEarlierRun(settings.locations.pmset, *settings.sleepRecord);
  const std::string pmset = settings.locations.pmset;
  const std::shared_ptr<helper::SleepRecord> sleepRecord = settings.sleepRecord;
  helper::HelperListenerDelegate helperDelegate(std::move(settings));
  xpc::Listener helperListener =
      xpc::Listener::forMachService(helper::HelperPowerConstants::machServiceName);
  helperListener.setDelegate(&helperDelegate);
  helperListener.resume();
  // Without its socket the helper would serve nobody and never end: it says why and exits,
  // and launchd starts it again when a client comes.
  if (!helperListener.isValid() || helperListener.error()) {
    os_log_fault(helper::logs::lifecycle(),
                 "not serving: cannot check in for %{public}s: %{public}s",
                 helper::HelperPowerConstants::machServiceName, helperListener.error().message());
    oslog::waitUntilLogRead(std::chrono::seconds(1));
    return 1;
  }
  os_log(helper::logs::lifecycle(), "serving %{public}s",
         helper::HelperPowerConstants::machServiceName);
  // The runtime serves connections on threads of its own; this thread waits for the end.
  int signal = 0;
  while (sigwait(&ending, &signal) != 0) {
  }
  os_log(helper::logs::lifecycle(), "ending on signal %d", signal);
  // A client holding the lock would otherwise leave sleep disabled with the job gone, and
  // no next start to give it back; a SIGKILL is still covered by the record at that start.
  helper::giveBackSleepBeforeExit(pmset, *sleepRecord);
#if KAVREL_COVERAGE
  __gcov_dump();
#endif
  // Ended by the signal, as launchd expects of a job it stops.
  ::signal(signal, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
  raise(signal);
  return 0;
}
