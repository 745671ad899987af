#include "helper/sleep_lock.h"

#include "helper/helper_constants.h"

namespace kavrel::helper {

StatusOutcome allowSleep(const std::string& pmset, SleepRecord& record) {
  const SleepRecord::Allowing allowing = record.beginAllowing();
  StatusOutcome result = run(pmset, {"-a", "disablesleep", "0"});
  if (result.succeeded) record.sleepAllowed(allowing);
  return result;
}

void giveBackSleepOfAnEarlierRun(const std::string& pmset, SleepRecord& record) {
  if (record.leftByEarlierRun()) allowSleep(pmset, record);
}

StatusOutcome SleepLock::setEnabled(bool enabled) {
  StatusOutcome result{false, std::nullopt};
  if (enabled) {
    // The record comes first: a helper killed while pmset runs must find it at its next
    // start.
    if (!record->beginDisabling()) return {false, std::string(replies::sleepNotRecorded)};
    result = run(pmset, {"-a", "disablesleep", "1"});
    record->endDisabling();
  } else {
    result = allowSleep(pmset, *record);
  }
  if (!result.succeeded) return result;
  bool releasedMeanwhile;
  {
    const std::lock_guard<std::mutex> guard(lock);
    releasedMeanwhile = released;
    ownsSleepLock = enabled && !released;
  }
  // The connection ended while pmset ran, so nothing will release this lock-on later.
  if (enabled && releasedMeanwhile) allowSleep(pmset, *record);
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
  if (owned) allowSleep(pmset, *record);
}

}  // namespace kavrel::helper
