#pragma once

// What the password prompt knows about the request it answers, beyond sudo's one argument:
// which sudo asks (sudo runs its askpass once per try, so a second run for the same sudo
// means the password before was wrong), which app started that sudo (the prompt ends when
// it does), and whether the user can be an administrator at all.

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/posix/unique_fd.h"

namespace kavrel::servicemanagement {

// A process held by a pidfd, with its start time (clock ticks after boot), which together
// with the pid names it for as long as the system runs.
struct HeldProcess {
  pid_t pid = -1;
  unsigned long long startTime = 0;
  posix::UniqueFd pidfd;  // readable once the process has ended
};

// The parent (sudo) and the parent's parent (the app that ran sudo), each held while the
// one below still names it as its parent. Nothing when either is gone already, or when the
// parent is an orphan (its caller has ended and it was handed to a reaper).
struct Requester {
  HeldProcess asker;      // the process that runs the prompt and reads its answer
  HeldProcess requester;  // the process that started the asker
};
std::optional<Requester> identifyRequester();

// The start time and parent of a process from /proc/<pid>/stat; nothing when it is gone.
struct ProcessStart {
  pid_t parent = -1;
  unsigned long long startTime = 0;
};
std::optional<ProcessStart> processStart(pid_t pid);

// Counts the passwords the prompt has handed one asker, in a folder of the user's own
// (created 0700; refused when it is someone else's, a link or open to others). Records of
// askers that have ended are removed as the folder is opened.
class TryRecord {
 public:
  // The folder for the real user: /tmp/SecurityAgent.<uid>.
  static std::string defaultFolder();

  // Nothing when the folder cannot be had; the prompt then takes every try for a first.
  static std::optional<TryRecord> open(const std::string& folder, const HeldProcess& asker);

  // Passwords handed to this asker before.
  int earlierTries() const { return earlier_; }
  // Counts one more; called before the password is handed over. False when it cannot be
  // written (the next try then looks like a first).
  bool countTry();

 private:
  TryRecord(posix::UniqueFd folder, std::string name, int earlier)
      : folder_(std::move(folder)), name_(std::move(name)), earlier_(earlier) {}

  posix::UniqueFd folder_;
  std::string name_;
  int earlier_ = 0;
};

// Whether the user may approve as an administrator: root, or a member of group "admin".
bool isAdministrator(uid_t user);

}  // namespace kavrel::servicemanagement
