#include "helper/sleep_lock.h"

#include <sstream>

#include "helper/helper_constants.h"
#include "helper/helper_log.h"

namespace kavrel::helper {
namespace {

struct SettingChange {
  StatusOutcome outcome;
  std::optional<int> readBack;  // the setting pmset shows afterwards; absent when unknown
};

// `pmset -a disablesleep <value>`, then the setting as `pmset -g` shows it: a run that exits
// 0 without the value taking is a failure.
SettingChange switchSleepDisabled(const std::string& pmset, int value) {
  SettingChange change{run(pmset, {"-a", "disablesleep", std::to_string(value)}), std::nullopt};
  std::string shown;
  if (run(pmset, {"-g"}, shown).succeeded) change.readBack = sleepDisabledShown(shown);
  if (change.outcome.succeeded && change.readBack != value) {
    change.outcome = {false, std::string(replies::sleepSettingUnchanged)};
    os_log_error(
        logs::sleep(), "disablesleep %d did not take: pmset shows %{public}s", value,
        change.readBack ? std::to_string(*change.readBack) : std::string("no readable setting"));
  } else if (change.outcome.succeeded) {
    os_log(logs::sleep(), "disablesleep set to %d", value);
  }
  return change;
}

}  // namespace

std::optional<int> sleepDisabledShown(std::string_view report) {
  std::optional<int> shown = 0;  // no line: never set
  bool seen = false, isReport = false;
  std::istringstream lines{std::string(report)};
  for (std::string line; std::getline(lines, line);) {
    if (line == "Currently in use:") isReport = true;
    std::istringstream fields(line);
    std::string name, value, rest;
    if (seen || !(fields >> name) || name != "SleepDisabled") continue;
    seen = true;
    if (!(fields >> value) || (fields >> rest) || (value != "0" && value != "1")) {
      shown = std::nullopt;
    } else {
      shown = value == "1" ? 1 : 0;
    }
  }
  // Whatever else pmset printed with status 0 shows nothing.
  return isReport ? shown : std::nullopt;
}

StatusOutcome allowSleep(const std::string& pmset, SleepRecord& record) {
  const SleepRecord::Allowing allowing = record.beginAllowing();
  SettingChange change = switchSleepDisabled(pmset, 0);
  // The record follows what pmset shows, whatever its exit status said.
  if (change.readBack == 0) record.sleepAllowed(allowing);
  return change.outcome;
}

void giveBackSleepOfAnEarlierRun(const std::string& pmset, SleepRecord& record) {
  if (!record.leftByEarlierRun()) return;
  os_log(logs::sleep(), "an earlier run left sleep disabled: giving it back");
  const StatusOutcome outcome = allowSleep(pmset, record);
  if (outcome.succeeded) {
    os_log(logs::sleep(), "sleep of the earlier run given back");
  } else {
    os_log_error(logs::sleep(), "sleep of the earlier run not given back: %{public}s",
                 outcome.message.value_or("no reason given"));
  }
}

void giveBackSleepBeforeExit(const std::string& pmset, SleepRecord& record) {
  if (record.stopDisabling()) allowSleep(pmset, record);
}

StatusOutcome SleepLock::setEnabled(bool enabled) {
  StatusOutcome result{false, std::nullopt};
  if (enabled) {
    // The record comes first: a helper killed while pmset runs must find it at its next
    // start.
    if (!record->beginDisabling()) return {false, std::string(replies::sleepNotRecorded)};
    result = switchSleepDisabled(pmset, 1).outcome;
    record->endDisabling();
  } else {
    result = allowSleep(pmset, *record);
  }
  if (!result.succeeded) return result;
  bool releasedMeanwhile;
  {
    const std::lock_guard<std::mutex> guard(flagsMutex);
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
    const std::lock_guard<std::mutex> guard(flagsMutex);
    owned = ownsSleepLock;
    ownsSleepLock = false;
    released = true;
  }
  if (!owned) return;
  os_log(logs::sleep(), "the connection that disabled sleep ended: giving it back");
  if (const StatusOutcome outcome = allowSleep(pmset, *record); !outcome.succeeded) {
    os_log_error(logs::sleep(), "sleep not given back: %{public}s",
                 outcome.message.value_or("no reason given"));
  }
}

}  // namespace kavrel::helper
