#pragma once

// The installer's unified log: each step's outcome and what the helper answered, which the
// window never shows. Paths under the user's home, and the user's name, are private.

#include "platform/oslog/os_log.h"

namespace kavrel::installer::logs {

inline const oslog::Log& install() {
  static const oslog::Log log = oslog::os_log_create("com.kavrel.wakelatch", "install");
  return log;
}
inline const oslog::Log& removal() {
  static const oslog::Log log = oslog::os_log_create("com.kavrel.wakelatch", "removal");
  return log;
}
inline const oslog::Log& helperClient() {
  static const oslog::Log log = oslog::os_log_create("com.kavrel.wakelatch", "helper-client");
  return log;
}

}  // namespace kavrel::installer::logs
