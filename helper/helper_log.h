#pragma once

// The helper's unified log: its subsystem is its service name, one category per concern.
// User names, rule texts and anything a client sends are private; ids, paths, tool names and
// reasons are public.

#include "common/helper_names.h"
#include "platform/oslog/os_log.h"

namespace kavrel::helper::logs {

#define KAVREL_HELPER_LOG(function, name)                                               \
  inline const oslog::Log& function() {                                                 \
    static const oslog::Log log = oslog::os_log_create(HelperNames::serviceName, name); \
    return log;                                                                         \
  }
KAVREL_HELPER_LOG(lifecycle, "lifecycle")
KAVREL_HELPER_LOG(authorization, "authorization")
KAVREL_HELPER_LOG(requests, "requests")
KAVREL_HELPER_LOG(runner, "runner")
KAVREL_HELPER_LOG(sleep, "sleep")
KAVREL_HELPER_LOG(sudoers, "sudoers")
#undef KAVREL_HELPER_LOG

}  // namespace kavrel::helper::logs
