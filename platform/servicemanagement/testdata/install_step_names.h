#pragma once

// The install's steps by name, for the tests that stop or kill an install at one of them
// and for what they note.

#include <string_view>

#include "platform/servicemanagement/installation.h"

namespace kavrel::servicemanagement::testing {

constexpr std::string_view installStepName(InstallStep step) {
  switch (step) {
    case InstallStep::temporariesWritten:
      return "temporariesWritten";
    case InstallStep::earlierKept:
      return "earlierKept";
    case InstallStep::helperRenamed:
      return "helperRenamed";
    case InstallStep::jobRenamed:
      return "jobRenamed";
    case InstallStep::bootedOut:
      return "bootedOut";
    case InstallStep::bootstrapped:
      return "bootstrapped";
  }
  return "unknown";
}

}  // namespace kavrel::servicemanagement::testing
