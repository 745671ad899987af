#pragma once

// Running a planned process (job_plan.h) with the one starter (platform/posix), which
// reports a child that could not become what was asked instead of leaving that to the child.

#include <sys/types.h>

#include <string>

#include "platform/posix/process.h"

namespace kavrel::launchd {

// The status launchd gives a job that could not be set up to run (EX_CONFIG).
inline constexpr int kCannotRunStatus = 78;

struct SpawnOutcome {
  pid_t pid = -1;  // the process, when it runs; launchd reaps it by this pid
  // The process was made but could not become what was asked (its streams, sockets,
  // identity, folder, or the program itself): the job ran and failed, which launchd shows
  // as an exit with kCannotRunStatus. False with no pid: launchd could not start anything
  // (fork, descriptors), which may pass.
  bool cannotRun = false;
  std::string failure;  // why there is no pid: "cannot run /x: No such file or directory"
};

SpawnOutcome spawn(const posix::ProcessRequest& request);

}  // namespace kavrel::launchd
