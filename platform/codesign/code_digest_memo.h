#pragma once

// The SHA-256 of an executable's code, remembered for a file that nobody but root can have
// changed since it was hashed, keyed by what the kernel changes with every change of the
// file: its device and inode, size, modification and status-change times. Only a file that
// is root's and writable by nobody else, whose status last changed well before it was read,
// is remembered (`keyFor` says which; platform/codesign/README.md says why that is sound).

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <shared_mutex>

#include "platform/codesign/signature_format.h"

namespace kavrel::codesign {

class CodeDigestMemo {
 public:
  struct Key {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // nanoseconds since the epoch
    std::int64_t changed = 0;   // the status change, in nanoseconds since the epoch
    std::uint64_t codeLimit = 0;
    bool operator==(const Key&) const = default;
  };
  static constexpr std::size_t capacity = 64;
  // How long before it is read a file's status must have last changed. Timestamps are
  // coarse (a clock tick, or whole seconds on some filesystems): a change within the same
  // step as the reading would leave them as they were, a change later than this cannot.
  static constexpr std::int64_t settledNanoseconds = std::int64_t{3} * 1'000'000'000;

  // The memo every check in this process shares.
  static CodeDigestMemo& shared();

  // The key of a file with this status, for the first codeLimit bytes, read at `now` (the
  // real-time clock, which the file's times come from); nullopt when the file may not be
  // remembered: not a regular file, not root's, writable by group or others (an ACL that
  // lets anyone else write shows there too), or changed too recently or in the future.
  static std::optional<Key> keyFor(const struct stat& status, std::uint64_t codeLimit,
                                   const timespec& now);

  std::optional<format::Sha256> find(const Key& key) const;
  // When full, the longest remembered entry makes room.
  void remember(const Key& key, const format::Sha256& digest);

 private:
  struct Entry {
    Key key;
    format::Sha256 digest{};
    bool used = false;
  };
  mutable std::shared_mutex mutex_;
  std::array<Entry, capacity> entries_{};
  std::size_t next_ = 0;
};

}  // namespace kavrel::codesign
