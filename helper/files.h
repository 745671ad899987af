#pragma once

// File operations of the helper, which writes as root into shared and system folders.
// Nothing here follows a symbolic link at the last component of a path it creates, moves,
// changes or deletes.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kavrel::helper {

// Moves the regular file `from` to `to` in one rename, replacing a file (or link) already
// at `to`, so that at every instant `to` is either the old file or the new one. When the
// two are on different file systems, the content, mode and owner are copied into an
// auxiliary file beside `to` as posix::writeFileAtomically does, which is then renamed over `to`,
// and `from` is deleted. A directory at `to` is not replaced. False when nothing was moved.
bool replaceAtomically(const std::string& from, const std::string& to);

// Sets mode and owner of the regular file at `path`, without following a symbolic link.
bool setModeAndOwner(const std::string& path, mode_t mode, uid_t owner, gid_t group);

// Deletes the directory entry at `path` (never a directory's contents). True when it is
// gone or was never there.
bool deleteFile(const std::string& path);

// Deletes the entries of `folder` that `isOwnName` accepts and that are regular files owned
// by this process's effective user: what an earlier run that was killed left behind. No
// entry is followed, and anything else of such a name (someone else's file, a link, a
// folder) stays.
void removeOwnLeftovers(const std::string& folder,
                        const std::function<bool(std::string_view)>& isOwnName);

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that nothing the process
// opens later lands on one (the tools it runs inherit them). False when one stays closed.
bool openMissingStandardDescriptors();

}  // namespace kavrel::helper
