#pragma once

// Starting a planned process with fork and execve rather than posix_spawn: LISTEN_PID must
// hold the job's own pid, which only the child knows. launchd is single-threaded, so the
// child may allocate between fork and execve.

#include <sys/types.h>

#include "platform/launchd/job_plan.h"

namespace kavrel::launchd {

// The child's pid, or -1 with errno set when fork failed. A child that cannot become what
// `plan` says prints "launchd: <label>: <step>: <reason>" to its standard error and exits
// with status 78 (EX_CONFIG, as launchd reports a job it cannot run).
pid_t spawn(SpawnPlan plan);

}  // namespace kavrel::launchd
