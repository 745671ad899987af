/*
 * Starts a program through posix_spawn and collects its wait status. spawnTool builds the argument
 * vector, then the file actions and attributes, and carries the first error through to a common
 * cleanup. The caller passes the pid it gets to waitForExit.
 */
#include "platform/posix/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kavrel::posix {

int spawnTool(const std::string& executable, const std::vector<std::string>& arguments, pid_t& pid,
              int standardError) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  // The pointers borrow from the caller's strings, which must stay unchanged until posix_spawn
  // returns.
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) return error;
  posix_spawnattr_t attributes;
  if (int error = posix_spawnattr_init(&attributes); error != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  int error = 0;
  if (standardError >= 0) {
    error = posix_spawn_file_actions_adddup2(&actions, standardError, STDERR_FILENO);
  }
  // File actions run in the order added: closing first would lose a `standardError` above 2 before
  // it is duplicated.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
  if (error == 0) {
    // Without these flags the mask and the default set above would be ignored.
    error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error == 0) {
    error = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

int waitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace kavrel::posix
