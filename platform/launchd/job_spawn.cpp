#include "platform/launchd/job_spawn.h"

#include <optional>

#include "platform/posix/io.h"

namespace kavrel::launchd {

posix::ProcessRequest requestFor(const SpawnPlan& plan) {
  posix::ProcessRequest request;
  request.executable = plan.program;
  request.arguments = plan.arguments;
  request.environment = plan.environment;
  if (plan.nullStdio) {
    request.standardInput = posix::Stream::null();
    request.standardOutput = plan.standardOutPath ? posix::Stream::appendedTo(*plan.standardOutPath)
                                                  : posix::Stream::null();
    request.standardError = plan.standardErrorPath
                                ? posix::Stream::appendedTo(*plan.standardErrorPath)
                                : posix::Stream::inherited();
  } else {
    request.standardInput = posix::Stream::inherited();
    request.standardOutput = posix::Stream::inherited();
    request.standardError = posix::Stream::inherited();
  }
  request.workingDirectory = plan.directory;
  request.fallbackDirectories = {plan.fallbackDirectory, "/"};
  if (plan.credentials) {
    request.identity =
        posix::Identity{plan.credentials->uid, plan.credentials->gid, plan.credentials->groups};
  }
  request.newSession = plan.newSession;
  request.fileCreationMask = 022;
  request.passedDescriptors = plan.socketFds;
  request.listenPidOfChild = !plan.socketFds.empty();
  return request;
}

SpawnOutcome spawn(const SpawnPlan& plan) {
  posix::StartFailure failure;
  std::optional<posix::Child> child = posix::start(requestFor(plan), failure);
  if (child) return SpawnOutcome{child->disown(), false, {}};
  const std::string step = failure.step == "exec" ? "cannot run " + plan.program : failure.step;
  return SpawnOutcome{-1, failure.inChild, step + ": " + posix::errorText(failure.error)};
}

}  // namespace kavrel::launchd
