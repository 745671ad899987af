#include "platform/posix/listening_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace kavrel::posix {

UniqueFd listenOn(const std::string& path, int type, bool namesWriters) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // Before anyone can connect: a connection takes this over when it is made, not when the
  // service accepts it.
  const int on = 1;
  if (namesWriters && ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return {};
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  // Connecting needs write permission on the socket file; who may do what is decided
  // by the service (or, for the control socket, by the caller's credentials).
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    errno = error;
    return {};
  }
  return fd;
}

}  // namespace kavrel::posix
