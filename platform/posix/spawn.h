#pragma once

// Starting a system tool the careful way: by absolute path with a fixed argument vector, no
// shell, no descriptor above 2 passed on, default signal handling and an empty signal mask
// whatever the calling thread has.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kavrel::posix {

// Starts `executable` with `arguments` (without the program name) and the caller's
// environment. Standard input and output are inherited; standard error is `standardError`
// when that is not -1, else inherited too. Returns 0 with `pid` set, or the error number.
int spawnTool(const std::string& executable, const std::vector<std::string>& arguments, pid_t& pid,
              int standardError = -1);

// waitpid(2) for `pid`, retried on EINTR: the raw wait status, or -1 when it fails.
int waitForExit(pid_t pid);

}  // namespace kavrel::posix
