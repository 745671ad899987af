// The power helper: launchd starts it as root in the system domain and hands it the socket
// of its Mach service. It takes no arguments, environment or configuration.

#include <signal.h>
#include <unistd.h>

#include "build_settings.h"
#include "helper/files.h"
#include "helper/helper_constants.h"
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
#if KAVREL_COVERAGE
  // launchd ends the helper with SIGTERM, which would take the counts of this run with it:
  // held from here on (every thread inherits that), it is taken below, after the counts.
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
#endif
  // Tools the helper runs inherit standard input and output, and nothing the helper opens
  // (a client's socket, a pidfd) must land on them: without all three it does not serve.
  if (!helper::openMissingStandardDescriptors()) return 1;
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
#if KAVREL_COVERAGE
  int signal = 0;
  sigwait(&terminate, &signal);
  __gcov_dump();
  pthread_sigmask(SIG_UNBLOCK, &terminate, nullptr);
  raise(SIGTERM);
#endif
  while (true) pause();
  return 0;
}
