#pragma once

// The helper's record that it may have switched the system-wide sleep-disable on: a file
// in a folder of the helper's own that only its user (root) may enter. pmset's setting
// outlives the helper and a restart of the machine, so the record must too; a helper that
// is killed while a client holds the lock leaves it, and the next start gives sleep back.
// The record covers only what the helper did: a sleep-disable that someone else switched
// on (the scripts, through sudo) leaves no record, and no start touches it.

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/posix/unique_fd.h"

namespace kavrel::helper {

class SleepRecord {
 public:
  // Uses the folder `directory`, creating it (mode 0700) when it is missing. The folder is
  // unusable when it is a link, not a folder, owned by another user, or writable by group
  // or others; then every lock-on is refused and the start treats the record as present.
  explicit SleepRecord(const std::string& directory);
  SleepRecord(const SleepRecord&) = delete;
  SleepRecord& operator=(const SleepRecord&) = delete;

  // For the start of the helper, before it serves anyone: whether an earlier run left the
  // record (or something in its place that the helper does not trust, which is removed).
  bool leftByEarlierRun();

  // Before a lock-on runs pmset: makes sure the record is on disk (synced). False when it
  // cannot be written; the lock-on must then not switch sleep off.
  bool beginDisabling();
  // After that lock-on's pmset run, whatever its outcome.
  void endDisabling();

  // Taken before a pmset run that allows sleep; passed to sleepAllowed once it succeeded.
  struct Allowing {
    uint64_t disablingsBefore;
    bool disablingMeanwhile;
  };
  Allowing beginAllowing();
  // Clears the record when no lock-on ran at the same time as or after the pmset run that
  // allowed sleep: only then is sleep known to be allowed.
  void sleepAllowed(Allowing allowing);

  // For the helper's end: refuses every lock-on from now on, waits for those running to
  // end, and tells whether the record is there (sleep may be disabled by the helper).
  bool stopDisabling();

  // The record's file name in its folder.
  static constexpr const char* fileName = "sleep-disabled";

 private:
  bool isTrustedRecord(const struct stat& status) const;
  bool removeRecord();
  bool writeRecord();

  const uid_t self;
  const posix::UniqueFd folder;  // invalid when the folder is unusable
  // Guards the counters and every change of the file.
  std::mutex lock;
  std::condition_variable disablingEnded;
  uint64_t disablingsStarted = 0;
  int disablingsRunning = 0;
  bool stopped = false;
};

}  // namespace kavrel::helper
