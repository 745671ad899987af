#pragma once

// The shell of `do shell script` and the script runner start their children with the
// shared process runner.

#include "platform/posix/process.h"

namespace kavrel::osa {

using posix::currentEnvironment;
using posix::environmentWith;
using posix::ProcessRequest;
using posix::ProcessResult;
using posix::runProcess;

}  // namespace kavrel::osa
