#pragma once

// Check-in by the socket-activation convention: the starter passes listening sockets as
// descriptors 3, 4, … and says so in LISTEN_PID (the pid they are meant for), LISTEN_FDS
// (how many) and LISTEN_FDNAMES (their names, colon-separated).

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kavrel::xpc {

enum class CheckInError {
  notLaunched = 1,  // no sockets were passed to this process
  malformedEnvironment,
  serviceNotPassed,  // sockets were passed, none under this name
  notAListeningSocket,
};
const std::error_category& checkInCategory();
inline std::error_code make_error_code(CheckInError e) {
  return {static_cast<int>(e), checkInCategory()};
}

namespace detail {

struct ActivationEnvironment {
  std::optional<std::string> listenPid;
  std::optional<std::string> listenFds;
  std::optional<std::string> listenFdNames;
  int firstFd = 3;

  static ActivationEnvironment ofThisProcess();
};

// The listening socket passed under the name, made close-on-exec (so are all the others
// passed); -1 with error set when there is none.
int checkedInSocket(std::string_view name, const ActivationEnvironment& environment, pid_t self,
                    std::error_code& error);

}  // namespace detail
}  // namespace kavrel::xpc

template <>
struct std::is_error_code_enum<kavrel::xpc::CheckInError> : std::true_type {};
