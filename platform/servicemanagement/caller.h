#pragma once

// Who asked the blessing tool to run: the process that started sudo, which started the
// tool. The tool trusts no environment variable or argument for this; it follows its own
// parent, which must be sudo, up to the process that ran sudo, holding each by a pidfd and
// checking after each step that the one before still holds it.

#include <sys/types.h>

#include <string>

#include "platform/posix/unique_fd.h"
#include "platform/servicemanagement/blessing.h"

namespace kavrel::servicemanagement {

struct Caller {
  pid_t pid = -1;
  posix::UniqueFd pidfd;
  uid_t user = 0;  // the user sudo authenticated: sudo's real uid, also the caller's
};

// Refuses (kSMErrorInternalFailure) unless this process's parent runs the executable at
// sudoExecutable and the process above it runs as the user that sudo authenticated.
Verdict identifyCaller(const std::string& sudoExecutable, Caller& out);

}  // namespace kavrel::servicemanagement
