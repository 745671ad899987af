/*
 * Opens stream sockets at file system paths, moves bytes through them and asks the kernel who is
 * at the other end. connectTo and listenAt report failure through an error_code; the send, receive
 * and accept calls leave errno for the caller to read before anything else overwrites it.
 * Descriptors made here are owned by the returned UniqueFd, while those passed in as int stay the
 * caller's. Peer identity comes in two forms: fixed for the connection, or per receive, which
 * needs passCredentials first.
 */
#include "platform/xpc/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/io.h"
#include "platform/posix/system_calls.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack it
#endif

namespace kavrel::xpc::detail {
namespace {

bool toAddress(const std::filesystem::path& path, sockaddr_un& address, std::error_code& error) {
  const std::string& text = path.native();
  address = {};
  address.sun_family = AF_UNIX;
  // The terminator must fit as well: with Linux's 108-byte sun_path, 107 bytes is the longest path
  // taken. An empty path is refused too, because an address whose first byte is zero names an
  // abstract socket, not a file.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    error = std::make_error_code(std::errc::filename_too_long);
    return false;
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// A stream socket for the path's address, or none with error set.
posix::UniqueFd socketFor(const std::filesystem::path& path, sockaddr_un& address,
                          std::error_code& error) {
  if (!toAddress(path, address, error)) return {};
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) error = posix::lastError();
  return fd;
}

}  // namespace

posix::UniqueFd connectTo(const std::filesystem::path& path, std::error_code& error) {
  sockaddr_un address;
  posix::UniqueFd fd = socketFor(path, address, error);
  if (!fd) return fd;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Read before reset(), whose close may overwrite errno.
    error = posix::lastError();
    fd.reset();
  }
  return fd;
}

posix::UniqueFd listenAt(const std::filesystem::path& path, std::error_code& error) {
  sockaddr_un address;
  posix::UniqueFd fd = socketFor(path, address, error);
  if (!fd) return fd;
  // bind creates the socket file and fails with EADDRINUSE if the path already exists, so a stale
  // one must be gone before this is called.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    error = posix::lastError();
    fd.reset();
  }
  return fd;
}

posix::UniqueFd acceptFrom(int listener, bool nonBlocking) {
  int fd;
  do {
    // accept4 sets both flags as the descriptor is made, leaving no gap in which another thread's
    // fork and exec could inherit it.
    fd = posix::sys::accept4(listener, nullptr, nullptr,
                             SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  return posix::UniqueFd(fd);
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

ssize_t sendSome(int fd, std::string_view bytes) {
  ssize_t sent;
  do {
    // MSG_DONTWAIT covers this call alone, so a blocking socket is not waited on either. A short
    // count is normal and the caller keeps the rest.
    sent = posix::sys::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// Meant for a blocking socket: on a non-blocking one a full buffer ends it with false. After
// false, part of the bytes may already be sent, so a frame cannot simply be sent again.
bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = posix::sys::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

namespace {
ssize_t receive(int fd, std::span<std::byte> into, int flags) {
  ssize_t received;
  do {
    received = ::recv(fd, into.data(), into.size(), flags);
  } while (received < 0 && errno == EINTR);
  return received;
}
}  // namespace

ssize_t receiveSome(int fd, std::span<std::byte> into) {
  return receive(fd, into, 0);
}

ssize_t receiveArrived(int fd, std::span<std::byte> into) {
  return receive(fd, into, MSG_DONTWAIT);
}

bool passCredentials(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0;
}

ssize_t receiveSome(int fd, std::span<std::byte> into, Sender& sender) {
  const posix::NamedReceive received = posix::receiveNamed(fd, into, 0);
  // Cut control data, or descriptors along with the bytes, name no trustworthy writer.
  sender = {};
  // The size is returned even when the pid stays 0, so a caller that cares about the writer must
  // check the pid itself.
  if (received.size > 0 && received.writer && !received.truncated && !received.carriedDescriptors) {
    sender.pid = received.writer->pid;
  }
  return received.size;
}

PeerCredentials peerCredentials(int fd) {
  PeerCredentials peer;
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (posix::sys::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
      length == sizeof(credentials)) {
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
  }
  return peer;
}

// Unlike a pid, which can be reused after its process ends, a pidfd keeps naming the same process.
posix::UniqueFd peerPidfd(int fd) {
  int pidfd = -1;
  socklen_t length = sizeof(pidfd);
  if (posix::sys::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0 ||
      length != sizeof(pidfd) || pidfd < 0) {
    return {};
  }
  // pidfds are close-on-exec already; this keeps that true whatever the kernel does.
  (void)::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return posix::UniqueFd(pidfd);
}

bool pidfdIsRunning(int pidfd) {
  // poll skips negative descriptors and would return 0, which below means running.
  if (pidfd < 0) return false;
  pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
  int rc;
  do {
    // With timeout 0 this is a snapshot; a failed poll counts as not running.
    rc = ::poll(&entry, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // A pidfd becomes readable once its process has ended (zombie or reaped).
  return rc == 0;
}

}  // namespace kavrel::xpc::detail
