#include "platform/servicemanagement/caller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/posix/io.h"
#include "platform/posix/numbers.h"
#include "platform/posix/proc_status.h"

namespace kavrel::servicemanagement {
namespace {

// sudo runs the command from its own child, or, with use_pty, from a monitor below that.
constexpr int maxSudoLevels = 2;

Verdict refuse(std::string reason) {
  return {kSMErrorInternalFailure, std::move(reason)};
}

struct ProcessStatus {
  pid_t parent = -1;
  uid_t realUser = 0;
};

// "PPid:" and the real uid of "Uid:" from /proc/<pid>/status.
std::optional<ProcessStatus> statusOf(pid_t pid) {
  const std::optional<posix::ProcStatus> read = posix::ProcStatus::of(pid);
  if (!read) return std::nullopt;
  const std::optional<pid_t> parent = read->number<pid_t>("PPid");
  const std::optional<uid_t> user = read->number<uid_t>("Uid");
  if (!parent || *parent < 0 || !user) return std::nullopt;
  return ProcessStatus{*parent, *user};
}

bool runsFile(pid_t pid, const struct stat& file) {
  struct stat running {};
  return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0 &&
         running.st_dev == file.st_dev && running.st_ino == file.st_ino;
}

bool alive(const posix::UniqueFd& pidfd) {
  return posix::pidfdSendSignal(pidfd.get(), 0) == 0;
}

}  // namespace

Verdict identifyCaller(const std::string& sudoExecutable, Caller& out) {
  struct stat sudo {};
  if (::stat(sudoExecutable.c_str(), &sudo) != 0 || sudo.st_uid != 0 ||
      (sudo.st_mode & S_ISUID) == 0) {
    return refuse(sudoExecutable + " is not root's set-user-ID sudo");
  }
  // Our parent: while getppid() still answers it, the pidfd names that very process.
  const pid_t parent = ::getppid();
  posix::UniqueFd parentFd(posix::pidfdOpen(parent));
  if (!parentFd || ::getppid() != parent) return refuse("the parent process went away");

  pid_t sudoPid = parent;
  posix::UniqueFd sudoFd = std::move(parentFd);
  std::optional<ProcessStatus> status;
  for (int level = 0;; ++level) {
    if (!runsFile(sudoPid, sudo)) return refuse("not started through sudo");
    status = statusOf(sudoPid);
    if (!status || !alive(sudoFd)) return refuse("cannot read the status of sudo");
    if (level + 1 >= maxSudoLevels || !runsFile(status->parent, sudo)) break;
    posix::UniqueFd next(posix::pidfdOpen(status->parent));
    const std::optional<ProcessStatus> again = statusOf(sudoPid);
    if (!next || !again || again->parent != status->parent || !alive(sudoFd)) {
      return refuse("sudo's parent went away");
    }
    sudoPid = status->parent;
    sudoFd = std::move(next);
  }

  // The process that ran sudo. A process's children are handed to a reaper before its pid
  // can be reused, so sudo still naming it as parent after the pidfd is opened means the
  // pidfd names it.
  const pid_t caller = status->parent;
  if (caller <= 1) return refuse("sudo has no caller any more");
  posix::UniqueFd callerFd(posix::pidfdOpen(caller));
  const std::optional<ProcessStatus> again = statusOf(sudoPid);
  if (!callerFd || !again || again->parent != caller || !alive(sudoFd) || ::getppid() != parent) {
    return refuse("the caller went away");
  }
  const std::optional<ProcessStatus> callerStatus = statusOf(caller);
  if (!callerStatus || callerStatus->realUser != status->realUser) {
    return refuse("the caller does not run as the user sudo authenticated");
  }
  // sudo's own record of that user, a hint only, must not disagree.
  if (const char* hint = std::getenv("SUDO_UID")) {  // NOLINT(concurrency-mt-unsafe)
    if (posix::parseNumber<uid_t>(hint) != status->realUser) {
      return refuse("SUDO_UID disagrees with sudo");
    }
  }
  out.pid = caller;
  out.pidfd = std::move(callerFd);
  out.user = status->realUser;
  return {};
}

}  // namespace kavrel::servicemanagement
