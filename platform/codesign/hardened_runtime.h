#pragma once

// The start of a program signed with the hardened runtime (codesign -o runtime).
//
// The platform's kernel protects such a program from the other processes of its user from
// its first instruction. Here whatever installs it makes it set-group-id to
// runtimeGroupName, a group that owns no file and has no members: the kernel then starts it
// non-dumpable (no ptrace, no /proc/<pid>/mem, no pidfd_getfd by its user, /proc/<pid>
// owned by root) and with AT_SECURE, so the loader ignores LD_PRELOAD, LD_LIBRARY_PATH and
// the like and removes them from the environment. The group is never used for anything:
// adoptHardenedRuntime gives it back first thing, which keeps the process non-dumpable (the
// kernel makes a process non-dumpable whenever its effective group changes).

#include <sys/types.h>

#include <string_view>

namespace kavrel::codesign {

inline constexpr std::string_view runtimeGroupName = "_runtime";
inline constexpr gid_t runtimeGroupId = 265;

// Call first in main, before any other thread or library starts. When the kernel started the
// process protected: sets every group id to the real one (the borrowed group is gone for
// good) and, with forQt, removes the QT_ and QML_ variables that name plugins, styles,
// paths or debugging from the environment (an attacker's, otherwise), keeping only
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON and QT_ACCESSIBILITY, which switch the accessibility bridge
// on. Qt refuses to run set-user-id (it compares the user ids only); the group being given
// back before Qt starts, a Qt program needs no QCoreApplication::setSetuidAllowed, and keeps
// that guard against being installed set-user-id by mistake. Started unprotected (from a build
// folder), nothing changes: the helper refuses such a client. False only when the group could not
// be given back; the program should then exit.
bool adoptHardenedRuntime(bool forQt = false);

// Whether this process was started protected: AT_SECURE and non-dumpable.
bool startedProtected();

}  // namespace kavrel::codesign
