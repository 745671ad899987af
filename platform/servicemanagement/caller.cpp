#include "platform/servicemanagement/caller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "platform/posix/io.h"

namespace kavrel::servicemanagement {
namespace {

// sudo runs the command from its own child, or, with use_pty, from a monitor below that.
constexpr int maxSudoLevels = 2;
constexpr std::size_t maxStatusSize = std::size_t{64} * 1024;

Verdict refuse(std::string reason) {
  return {kSMErrorInternalFailure, std::move(reason)};
}

struct ProcessStatus {
  pid_t parent = -1;
  uid_t realUser = 0;
};

std::optional<long> number(std::string_view text) {
  long value = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failed != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// "PPid:" and the real uid of "Uid:" from /proc/<pid>/status.
std::optional<ProcessStatus> statusOf(pid_t pid) {
  std::string text;
  if (posix::readFile("/proc/" + std::to_string(pid) + "/status", text, maxStatusSize)) {
    return std::nullopt;
  }
  ProcessStatus status;
  bool parent = false, user = false;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    if (line.substr(0, colon) == "PPid") {
      const std::optional<long> found = number(value);
      if (!found || *found < 0) return std::nullopt;
      status.parent = static_cast<pid_t>(*found);
      parent = true;
    } else if (line.substr(0, colon) == "Uid") {
      const std::optional<long> found = number(value);
      if (!found || *found < 0) return std::nullopt;
      status.realUser = static_cast<uid_t>(*found);
      user = true;
    }
  }
  if (!parent || !user) return std::nullopt;
  return status;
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
    const std::optional<long> named = number(hint);
    if (!named || static_cast<uid_t>(*named) != status->realUser) {
      return refuse("SUDO_UID disagrees with sudo");
    }
  }
  out.pid = caller;
  out.pidfd = std::move(callerFd);
  out.user = status->realUser;
  return {};
}

}  // namespace kavrel::servicemanagement
