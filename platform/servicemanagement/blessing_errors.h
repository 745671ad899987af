#pragma once

// The errors SMJobBless hands out, worded as the platform words them.

#include <string>

#include "platform/servicemanagement/service_management.h"

namespace kavrel::servicemanagement {

// "The operation couldn’t be completed. (CFErrorDomainLaunchd error N.)", with the
// typographic apostrophe.
std::string blessingErrorDescription(long code);

// An error of kSMErrorDomainLaunchd with that code and its description.
CFErrorRef makeBlessingError(long code);

}  // namespace kavrel::servicemanagement
