#pragma once

// The system calls the runtime makes on its sockets, each wrapped once: EINTR retried,
// close-on-exec always, no SIGPIPE.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/posix/unique_fd.h"

namespace kavrel::xpc::detail {

// A connected stream socket, or none with error set.
posix::UniqueFd connectTo(const std::filesystem::path& path, std::error_code& error);
// A bound, listening stream socket, or none with error set.
posix::UniqueFd listenAt(const std::filesystem::path& path, std::error_code& error);
// A new connection from a listening socket, non-blocking if asked; none, with errno set,
// when none could be taken.
posix::UniqueFd acceptFrom(int listener, bool nonBlocking = false);
bool setNonBlocking(int fd);

bool sendAll(int fd, std::string_view bytes);
// What send returned, without waiting: bytes sent, or -1 with errno set (EAGAIN when the
// socket is full).
ssize_t sendSome(int fd, std::string_view bytes);
// What recv returned: bytes received, 0 at end of stream, -1 on error.
ssize_t receiveSome(int fd, std::span<std::byte> into);
// As receiveSome, without waiting, whether or not the socket blocks (-1 with EAGAIN when
// nothing has come).
ssize_t receiveArrived(int fd, std::span<std::byte> into);

// The process that wrote bytes, as the kernel recorded it when they were sent; 0 when it
// gave none.
struct Sender {
  pid_t pid = 0;
};
// Has the kernel name the writer of every message received on the socket, and on every
// socket accepted from it (SO_PASSCRED). Set on a listening socket before its first accept:
// bytes sent to an accepted socket before that would carry no writer.
bool passCredentials(int fd);
// As receiveSome, and who wrote what was received: with credentials passed, one receive
// never joins bytes of two writers.
ssize_t receiveSome(int fd, std::span<std::byte> into, Sender& sender);

// Who connected, as the kernel recorded it (SO_PEERCRED); -1 for each it could not give.
struct PeerCredentials {
  pid_t pid = -1;
  uid_t uid = static_cast<uid_t>(-1);
};
PeerCredentials peerCredentials(int fd);
// A pidfd for the peer that connected (SO_PEERPIDFD); none when the kernel gives none.
posix::UniqueFd peerPidfd(int fd);

// Whether the process behind the pidfd has not yet ended.
bool pidfdIsRunning(int pidfd);

}  // namespace kavrel::xpc::detail
