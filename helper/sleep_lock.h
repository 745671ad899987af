#pragma once

// The sleep lock of one connection: whether the connection's latest successful request
// switched the system-wide sleep-disable on, so that its end can switch it off again and a
// client that quits or crashes cannot leave the machine unable to sleep.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/command_runner.h"
#include "helper/sleep_record.h"

namespace kavrel::helper {

class SleepLock {
 public:
  // `sleepRecord` is the helper's one record, shared by every connection's lock.
  SleepLock(std::string pmsetPath, std::shared_ptr<SleepRecord> sleepRecord)
      : pmset(std::move(pmsetPath)), record(std::move(sleepRecord)) {}
  SleepLock(const SleepLock&) = delete;
  SleepLock& operator=(const SleepLock&) = delete;

  // Runs `pmset -a disablesleep 1` (enabled) or `0` and reads the setting back; the result
  // is the run's, or a failure when the setting did not take. On success the
  // connection owns the lock exactly when `enabled`; on failure ownership is unchanged.
  // A lock-on is recorded before pmset runs, and refused without a run when the record
  // cannot be written. A lock-on that succeeds after the release has run switches the
  // setting off again.
  StatusOutcome setEnabled(bool enabled);

  // Called once, when the connection ends: clears ownership and, if the connection owned
  // the lock, runs `pmset -a disablesleep 0`, whose result is dropped.
  void releaseIfOwned();

 private:
  const std::string pmset;
  const std::shared_ptr<SleepRecord> record;
  // Guards the two flags below and nothing else; never held while a tool runs.
  std::mutex flagsMutex;
  bool ownsSleepLock = false;
  bool released = false;
};

// Runs `pmset -a disablesleep 0`, reads the setting back with `pmset -g`, and clears the
// record once that shows sleep allowed (and no lock-on ran meanwhile). Fails when the run
// failed or the setting did not take.
StatusOutcome allowSleep(const std::string& pmset, SleepRecord& record);

// For the helper's start, before it serves anyone: when an earlier run left the record,
// gives sleep back and clears it. A failed pmset run keeps the record for the next start.
void giveBackSleepOfAnEarlierRun(const std::string& pmset, SleepRecord& record);

// The SleepDisabled value in a `pmset -g` report, 0 when it has no such line (never set);
// absent when the text is not pmset's report (its "Currently in use:" header) or the line
// holds anything but 0 or 1.
std::optional<int> sleepDisabledShown(std::string_view report);

// For the helper's end (launchd's SIGTERM at bootout or replacement): refuses further
// lock-ons, lets those running finish, and, when the record says the helper may hold
// sleep off, gives it back and clears the record. A failed pmset run keeps the record for
// the next start.
void giveBackSleepBeforeExit(const std::string& pmset, SleepRecord& record);

}  // namespace kavrel::helper
