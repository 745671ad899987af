#pragma once

// File operations of the helper, which writes as root into shared and system folders.
// Nothing here follows a symbolic link at the last component of a path it creates, moves
// or changes, and no operation replaces an existing file.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kavrel::helper {

// The upper-case text form of a new random (version 4) UUID.
std::string randomUuidText();

// Writes `bytes` to `path` so that the complete file appears under its name in one step:
// an auxiliary file beside it, created exclusively under an unpredictable name, gets its
// mode and owner on the open descriptor and is synced, then takes the name `path`, which
// must not exist yet. False on any failure; the auxiliary file is then gone.
bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, uid_t owner,
                         gid_t group);

// Moves the regular file `from` to `to`, failing when anything is already at `to`. When
// the two are on different file systems, copies the content, mode and owner atomically as
// writeFileAtomically does, then deletes `from`. False when nothing was moved.
bool moveWithoutReplacing(const std::string& from, const std::string& to);

// Sets mode and owner of the regular file at `path`, without following a symbolic link.
bool setModeAndOwner(const std::string& path, mode_t mode, uid_t owner, gid_t group);

// Deletes the directory entry at `path` (never a directory's contents). True when it is
// gone or was never there.
bool deleteFile(const std::string& path);

}  // namespace kavrel::helper
