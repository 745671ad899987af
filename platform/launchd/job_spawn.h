#pragma once

// Running a planned process with the one starter (platform/posix): it passes the sockets at
// 3 and up, writes the job's own pid into LISTEN_PID, and reports a child that could not
// become what the plan says instead of leaving that to the child.

#include <sys/types.h>

#include <string>

#include "platform/launchd/job_plan.h"
#include "platform/posix/process.h"

namespace kavrel::launchd {

// The status launchd gives a job that could not be set up to run (EX_CONFIG).
inline constexpr int kCannotRunStatus = 78;

struct SpawnOutcome {
  pid_t pid = -1;  // the process, when it runs; launchd reaps it by this pid
  // The process was made but could not become what the plan says (its streams, sockets,
  // identity, folder, or the program itself): the job ran and failed, which launchd shows
  // as an exit with kCannotRunStatus. False with no pid: launchd could not start anything
  // (fork, descriptors), which may pass.
  bool cannotRun = false;
  std::string failure;  // why there is no pid: "cannot run /x: No such file or directory"
};

// What the starter is asked for `plan`: the job's standard input from /dev/null, its output
// appended to StandardOutPath (else /dev/null) and its errors to StandardErrorPath (else
// launchd's own, where the sandbox's caller sees them), entered into its folder, its home or
// "/", with umask 022; the session keeps launchd's streams.
posix::ProcessRequest requestFor(const SpawnPlan& plan);

SpawnOutcome spawn(const SpawnPlan& plan);

}  // namespace kavrel::launchd
