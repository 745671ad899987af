#include "platform/launchd/job_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/io.h"

namespace kavrel::launchd {
namespace {

constexpr int kExitConfigurationError = 78;

[[noreturn]] void childFail(const SpawnPlan& plan, const char* step) {
  std::string message =
      "launchd: " + plan.label + ": " + step + ": " + posix::errorText(errno) + "\n";
  (void)::write(STDERR_FILENO, message.data(), message.size());
  _exit(kExitConfigurationError);
}

void redirect(const SpawnPlan& plan, int target, const std::optional<std::string>& path,
              int flags) {
  int fd = ::open(path ? path->c_str() : "/dev/null", flags | O_CLOEXEC, 0644);
  if (fd < 0) childFail(plan, "cannot open standard stream");
  if (fd != target) {
    if (::dup2(fd, target) < 0) childFail(plan, "dup2");
    ::close(fd);
  } else {
    ::fcntl(fd, F_SETFD, 0);
  }
}

// Runs in the child after fork. launchd is single-threaded, so the child may allocate.
[[noreturn]] void runChild(SpawnPlan& plan) {
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  if (plan.newSession) ::setsid();
  if (plan.credentials) {
    const Account& account = *plan.credentials;
    if (::setgroups(account.groups.size(), account.groups.data()) != 0) {
      childFail(plan, "setgroups");
    }
    if (::setresgid(account.gid, account.gid, account.gid) != 0) childFail(plan, "setresgid");
    if (::setresuid(account.uid, account.uid, account.uid) != 0) childFail(plan, "setresuid");
  }
  if (plan.nullStdio) {
    redirect(plan, STDIN_FILENO, std::nullopt, O_RDONLY);
    redirect(plan, STDOUT_FILENO, plan.standardOutPath, O_WRONLY | O_CREAT | O_APPEND);
    // Without a path the job's errors go to launchd's own standard error, where the
    // sandbox's caller sees them.
    if (plan.standardErrorPath) {
      redirect(plan, STDERR_FILENO, plan.standardErrorPath, O_WRONLY | O_CREAT | O_APPEND);
    }
  }
  int count = static_cast<int>(plan.socketFds.size());
  std::vector<int> moved;
  for (int fd : plan.socketFds) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3 + count);
    if (copy < 0) childFail(plan, "fcntl");
    moved.push_back(copy);
  }
  for (int i = 0; i < count; ++i) {
    if (::dup2(moved[static_cast<std::size_t>(i)], 3 + i) < 0) childFail(plan, "dup2");
  }
  // Nothing else crosses into the job, whatever launchd itself was given.
  ::close_range(static_cast<unsigned>(3 + count), ~0U, 0);
  std::string pid = "LISTEN_PID=" + std::to_string(::getpid());
  std::vector<char*> environment;
  for (std::string& variable : plan.environment) {
    environment.push_back(variable.rfind("LISTEN_PID=", 0) == 0 ? pid.data() : variable.data());
  }
  environment.push_back(nullptr);
  std::vector<char*> arguments;
  for (std::string& argument : plan.arguments) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  if (::chdir(plan.directory.c_str()) != 0 && ::chdir(plan.fallbackDirectory.c_str()) != 0 &&
      ::chdir("/") != 0) {
    childFail(plan, "chdir");
  }
  ::umask(022);
  ::execve(plan.program.c_str(), arguments.data(), environment.data());
  childFail(plan, ("cannot run " + plan.program).c_str());
}

}  // namespace

pid_t spawn(SpawnPlan plan) {
  pid_t pid = ::fork();
  if (pid == 0) runChild(plan);
  return pid;
}

}  // namespace kavrel::launchd
