#include "helper/sleep_lock.h"

namespace kavrel::helper {

CommandResult SleepLock::setEnabled(bool enabled) {
  CommandResult result = run(pmset, {"-a", "disablesleep", enabled ? "1" : "0"});
  if (!result.succeeded) return result;
  bool releasedMeanwhile;
  {
    const std::lock_guard<std::mutex> guard(lock);
    releasedMeanwhile = released;
    ownsSleepLock = enabled && !released;
  }
  // The connection ended while pmset ran, so nothing will release this lock-on later.
  if (enabled && releasedMeanwhile) allowSleep();
  return result;
}

void SleepLock::releaseIfOwned() {
  bool owned;
  {
    const std::lock_guard<std::mutex> guard(lock);
    owned = ownsSleepLock;
    ownsSleepLock = false;
    released = true;
  }
  if (owned) allowSleep();
}

void SleepLock::allowSleep() const {
  run(pmset, {"-a", "disablesleep", "0"});
}

}  // namespace kavrel::helper
