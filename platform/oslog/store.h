#pragma once

// logd's store: a folder of files named logdata.<sequence>.log, each a run of store lines
// (record.h), written in order. The newest file grows to `fileBytes`; then the next is
// begun, and the oldest files go while there are more than `files`. So the store never
// holds more than files × fileBytes.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/oslog/record.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::oslog {

struct StoreLimits {
  std::size_t fileBytes = 2 * 1024 * 1024;
  std::size_t files = 8;
  std::size_t capBytes() const { return fileBytes * files; }
};

inline constexpr const char* kStoreFolder = "/private/var/db/diagnostics";

class Store {
 public:
  // Opens the store in `folder`, making it (mode 0750, group `group`) when missing, and
  // goes on appending to its newest file. A last line cut short by an earlier logd's end is
  // closed, so the next record starts a line of its own.
  static std::optional<Store> open(const std::string& folder, StoreLimits limits, gid_t group,
                                   std::error_code& error);

  std::error_code append(const Record& record);

  std::uintmax_t bytes() const;  // all the store's files together

 private:
  Store(std::string folder, StoreLimits limits, gid_t group)
      : folder_(std::move(folder)), limits_(limits), group_(group) {}
  std::error_code begin(std::uint64_t sequence);
  void removeOldest();

  std::string folder_;
  StoreLimits limits_;
  gid_t group_;
  posix::UniqueFd file_;
  std::uint64_t sequence_ = 0;
  std::size_t size_ = 0;  // of the newest file
};

// The store's files, oldest first, as paths.
std::vector<std::string> storeFiles(const std::string& folder, std::error_code& error);

// Every record of the store, oldest first; lines that are not records are passed over.
std::error_code readStore(const std::string& folder,
                          const std::function<void(const Record&)>& each);

}  // namespace kavrel::oslog
