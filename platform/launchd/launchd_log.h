#pragma once

// launchd's unified log: what it was asked to do and what its jobs did.

#include "platform/oslog/os_log.h"

namespace kavrel::launchd::logs {

inline const oslog::Log& jobs() {
  static const oslog::Log log = oslog::os_log_create("com.kavrel.platform.launchd", "jobs");
  return log;
}
inline const oslog::Log& commands() {
  static const oslog::Log log = oslog::os_log_create("com.kavrel.platform.launchd", "commands");
  return log;
}

}  // namespace kavrel::launchd::logs
