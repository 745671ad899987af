/*
 * Starts a planned process and reduces the starter's result to a SpawnOutcome: the pid of a
 * running child, or the failed step with its error text, naming the program when exec failed.
 */
#include "platform/launchd/job_spawn.h"

#include <optional>

#include "platform/posix/io.h"

namespace kavrel::launchd {

SpawnOutcome spawn(const posix::ProcessRequest& request) {
  posix::StartFailure failure;
  std::optional<posix::Child> child = posix::start(request, failure);
  if (child) return SpawnOutcome{child->disown(), false, {}};
  const std::string step =
      failure.step == "exec" ? "cannot run " + request.executable : failure.step;
  return SpawnOutcome{-1, failure.inChild, step + ": " + posix::errorText(failure.error)};
}

}  // namespace kavrel::launchd
