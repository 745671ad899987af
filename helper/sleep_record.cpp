#include "helper/sleep_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/io.h"
#include "platform/posix/system_calls.h"

namespace kavrel::helper {
namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t recordMode = 0600;

posix::UniqueFd openRecordFolder(const std::string& directory, uid_t self) {
  if (mkdir(directory.c_str(), folderMode) != 0 && errno != EEXIST) return {};
  posix::UniqueFd folder =
      posix::openAt(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  struct stat status {};
  if (!folder || fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != self || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  return folder;
}

}  // namespace

SleepRecord::SleepRecord(const std::string& directory)
    : self(geteuid()), folder(openRecordFolder(directory, self)) {}

bool SleepRecord::isTrustedRecord(const struct stat& status) const {
  return S_ISREG(status.st_mode) && status.st_uid == self &&
         (status.st_mode & 07777) == recordMode && status.st_nlink == 1;
}

bool SleepRecord::removeRecord() {
  bool removed = unlinkat(folder.get(), fileName, 0) == 0 || errno == ENOENT;
  if (!removed && errno == EISDIR) removed = unlinkat(folder.get(), fileName, AT_REMOVEDIR) == 0;
  // The removal must outlast a restart as the record did.
  return removed && posix::sys::fsync(folder.get()) == 0;
}

bool SleepRecord::writeRecord() {
  struct stat status {};
  if (fstatat(folder.get(), fileName, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (isTrustedRecord(status)) return true;
    if (!removeRecord()) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  posix::UniqueFd file =
      posix::openAt(folder.get(), fileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, recordMode);
  return file && posix::sys::fchmod(file.get(), recordMode) == 0 &&
         posix::sys::fsync(file.get()) == 0 && file.close() && posix::sys::fsync(folder.get()) == 0;
}

bool SleepRecord::leftByEarlierRun() {
  const std::lock_guard<std::mutex> guard(lock);
  if (!folder) return true;
  struct stat status {};
  if (fstatat(folder.get(), fileName, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  // Whatever stands in the record's place counts as the record; one not made by the helper
  // goes, so that a fresh one can be written.
  if (!isTrustedRecord(status)) removeRecord();
  return true;
}

bool SleepRecord::beginDisabling() {
  const std::lock_guard<std::mutex> guard(lock);
  if (stopped || !folder || !writeRecord()) return false;
  ++disablingsStarted;
  ++disablingsRunning;
  return true;
}

void SleepRecord::endDisabling() {
  const std::lock_guard<std::mutex> guard(lock);
  if (--disablingsRunning == 0) disablingEnded.notify_all();
}

bool SleepRecord::stopDisabling() {
  std::unique_lock<std::mutex> guard(lock);
  stopped = true;
  disablingEnded.wait(guard, [this] { return disablingsRunning == 0; });
  // Without its folder the helper never switched sleep off: every lock-on was refused.
  if (!folder) return false;
  struct stat status {};
  return fstatat(folder.get(), fileName, &status, AT_SYMLINK_NOFOLLOW) == 0;
}

SleepRecord::Allowing SleepRecord::beginAllowing() {
  const std::lock_guard<std::mutex> guard(lock);
  return {disablingsStarted, disablingsRunning > 0};
}

void SleepRecord::sleepAllowed(Allowing allowing) {
  const std::lock_guard<std::mutex> guard(lock);
  // pmset runs of different connections may overlap, and which of them took effect last
  // is not known; the record stays while a lock-on may have.
  if (!folder || allowing.disablingMeanwhile || disablingsStarted != allowing.disablingsBefore) {
    return;
  }
  removeRecord();
}

}  // namespace kavrel::helper
