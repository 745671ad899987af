/*
 * Keeps code hashes in a fixed array behind a reader-writer lock, so lookups can run side by side.
 * A caller gets a key from `keyFor`, tries `find`, and hands a freshly computed hash to
 * `remember`; without a key there is nothing to look up or store.
 */
#include "platform/codesign/code_digest_memo.h"

#include <mutex>

namespace kavrel::codesign {
namespace {

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

CodeDigestMemo& CodeDigestMemo::shared() {
  static CodeDigestMemo memo;
  return memo;
}

std::optional<CodeDigestMemo::Key> CodeDigestMemo::keyFor(const struct stat& status,
                                                          std::uint64_t codeLimit,
                                                          const timespec& now) {
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  const std::int64_t changed = nanoseconds(status.st_ctim);
  // With `now` at 10 s, a change at exactly 7 s is accepted and one a nanosecond later is not.
  if (changed > nanoseconds(now) - settledNanoseconds) return std::nullopt;
  return Key{status.st_dev, status.st_ino, status.st_size, nanoseconds(status.st_mtim),
             changed,       codeLimit};
}

std::optional<format::Sha256> CodeDigestMemo::find(const Key& key) const {
  std::shared_lock lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.used && entry.key == key) return entry.digest;
  }
  return std::nullopt;
}

void CodeDigestMemo::remember(const Key& key, const format::Sha256& digest) {
  std::unique_lock lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.used && entry.key == key) {
      entry.digest = digest;
      return;
    }
  }
  // Slots are reused in a ring, so the 65th distinct key overwrites the first.
  entries_[next_] = Entry{key, digest, true};
  next_ = (next_ + 1) % entries_.size();
}

}  // namespace kavrel::codesign
