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

// The length of a UUID's text form.
inline constexpr size_t uuidTextLength = 36;

// The upper-case text form of a new random (version 4) UUID.
std::string randomUuidText();

// Whether `text` has the form randomUuidText gives.
bool isUuidText(std::string_view text);

// Whether `name` is the name of an auxiliary file that the functions below make beside a
// file named `of` ("." + of + "." + a UUID).
bool isAuxiliaryName(std::string_view name, std::string_view of);

// Writes `bytes` to `path` so that the complete file appears under its name in one step:
// an auxiliary file beside it, created exclusively under an unpredictable name, gets its
// mode and owner on the open descriptor and is synced, then takes the name `path`, which
// must not exist yet. False on any failure; the auxiliary file is then gone.
bool writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode, uid_t owner,
                         gid_t group);

// Moves the regular file `from` to `to` in one rename, replacing a file (or link) already
// at `to`, so that at every instant `to` is either the old file or the new one. When the
// two are on different file systems, the content, mode and owner are copied into an
// auxiliary file beside `to` as writeFileAtomically does, which is then renamed over `to`,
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

}  // namespace kavrel::helper
