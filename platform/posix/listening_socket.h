#pragma once

// A listening Unix socket at a path, as launchd makes its control socket and the jobs'
// service sockets, and logd its socket.

#include <string>

#include "platform/posix/unique_fd.h"

namespace kavrel::posix {

// Binds a socket of `type` (SOCK_STREAM or SOCK_SEQPACKET, with SOCK_NONBLOCK if wanted) at
// `path`, mode 0666, and listens. Invalid with errno set when it cannot: EADDRINUSE when
// something is at `path` already (left as it is); a socket file it made itself is removed.
// With `namesWriters`, every message received on its connections carries its writer
// (SO_PASSCRED), from the first connection on.
UniqueFd listenOn(const std::string& path, int type, bool namesWriters = false);

}  // namespace kavrel::posix
