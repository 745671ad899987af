/*
 * Carries one sleep request over a Unix stream socket and brings back a one-line answer. The
 * client sends its request, shuts down its writing side and reads until the daemon closes; that
 * end of stream tells the daemon the request is complete. The daemon journals the sleep before it
 * answers, so "ok" means the line is already written.
 */
#include "platform/power/power_daemon.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"
#include "platform/power/journal.h"

namespace kavrel::power {
namespace {

constexpr std::string_view kRequest = "sleepnow\n";
constexpr std::string_view kDone = "ok\n";
constexpr std::string_view kRefused = "error\n";
constexpr std::size_t kMessageLimit = 64;

// On Linux the send timeout also bounds connect, so requestSleepNow sets both limits before it
// connects.
void setTimeouts(int fd, int seconds) {
  const timeval limit{seconds, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

}  // namespace

std::error_code requestSleepNow(const PowerLocations& locations) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating null needs a byte too: with Linux's 108-byte sun_path, a path of 107
  // characters fits and one of 108 is refused.
  if (locations.powerDaemonSocket.size() >= sizeof address.sun_path) {
    return std::make_error_code(std::errc::filename_too_long);
  }
  std::memcpy(address.sun_path, locations.powerDaemonSocket.c_str(),
              locations.powerDaemonSocket.size() + 1);
  posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return posix::lastError();
  // launchd may first have to start the daemon.
  setTimeouts(fd.get(), 10);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return posix::lastError();
  }
  if (std::error_code error = posix::writeAll(fd.get(), kRequest)) return error;
  (void)::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  if (std::error_code error = posix::readAll(fd.get(), reply, kMessageLimit)) return error;
  // A refusal, a failed journal write and an empty reply all end up here as the same error.
  if (reply != kDone) return std::make_error_code(std::errc::operation_not_permitted);
  return {};
}

void serveOneRequest(int listening, const PowerLocations& locations) {
  posix::UniqueFd peer(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
  if (!peer) {
    // Out of descriptors or memory: wait a little instead of spinning.
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) ::usleep(50000);
    return;
  }
  // One peer at a time: a peer that sends nothing holds the next ones up for a second only.
  setTimeouts(peer.get(), 1);
  std::string request;
  // recordSleepNow runs only when the whole request matched, and an error from it turns the answer
  // into kRefused.
  const bool asked = !posix::readAll(peer.get(), request, kMessageLimit) && request == kRequest;
  (void)posix::writeAll(peer.get(), asked && !recordSleepNow(locations) ? kDone : kRefused);
}

}  // namespace kavrel::power
