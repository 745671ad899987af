#pragma once

// The sleep lock of one connection: whether the connection's latest successful request
// switched the system-wide sleep-disable on, so that its end can switch it off again and a
// client that quits or crashes cannot leave the machine unable to sleep.

#include <mutex>
#include <string>

#include "helper/command_runner.h"

namespace kavrel::helper {

class SleepLock {
 public:
  explicit SleepLock(std::string pmsetPath) : pmset(std::move(pmsetPath)) {}
  SleepLock(const SleepLock&) = delete;
  SleepLock& operator=(const SleepLock&) = delete;

  // Runs `pmset -a disablesleep 1` (enabled) or `0` and returns its result. On success the
  // connection owns the lock exactly when `enabled`; on failure ownership is unchanged.
  // A lock-on that succeeds after the release has run switches the setting off again.
  CommandResult setEnabled(bool enabled);

  // Called once, when the connection ends: clears ownership and, if the connection owned
  // the lock, runs `pmset -a disablesleep 0`, whose result is dropped.
  void releaseIfOwned();

 private:
  void allowSleep() const;

  const std::string pmset;
  // Guards the two flags below and nothing else; never held while a tool runs.
  std::mutex lock;
  bool ownsSleepLock = false;
  bool released = false;
};

}  // namespace kavrel::helper
