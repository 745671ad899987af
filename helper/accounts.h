#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kavrel::helper {

// The user id of the account with this login name, or nothing when there is none or the
// account database cannot be read.
std::optional<uid_t> accountUserId(const std::string& name);

}  // namespace kavrel::helper
