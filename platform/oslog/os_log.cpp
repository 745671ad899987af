/*
 * Turns a log call into one packet for logd, sent over a non-blocking local socket. A Log holds
 * its names and a Sender; detail::send formats the text, fills a wire::Message and passes it to
 * Sender::send, which encodes and sends it. The connection is opened at the first send and shared
 * by all threads through the atomic fd_, while connecting_ guards opening, replacing and draining
 * it. A message that cannot be sent is counted in pending_, and that count travels with a later
 * message.
 */
#include "platform/oslog/os_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/oslog/sender.h"

namespace kavrel::oslog {

namespace {

std::int64_t nanoseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A non-blocking connection to the socket at `path`, never on a standard descriptor (a
// program that has one closed would otherwise find its log connection there); -1 on failure.
int openConnection(const std::string& path) {
  sockaddr_un address{};
  // A path of exactly this size is refused too, which leaves room for the terminating zero.
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && fd < 3) {
    // Duplicates the socket onto the lowest free descriptor from 3 up; the low one is then closed
    // whether or not that worked.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Errors that mean the connection is gone, so a new one may help. A full send buffer (EAGAIN) is
// not among them: that message is dropped without a retry.
bool isBroken(int error) {
  return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNREFUSED;
}

}  // namespace

namespace detail {

Sender::Sender(std::string socketPath) : path_(std::move(socketPath)) {}

Sender::~Sender() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

Sender& Sender::shared() {
  // Allocated and never deleted, so logging still works from destructors that run while the
  // program exits.
  static Sender* const sender = new Sender(wire::kSocketPath);
  return *sender;
}

void Sender::drop(std::uint32_t count) noexcept {
  pending_.fetch_add(count, std::memory_order_relaxed);
  droppedTotal_.fetch_add(1, std::memory_order_relaxed);
}

int Sender::connectedSocket() noexcept {
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  // After a failed attempt, calls give up at once until kRetryDelay has passed, so a missing logd
  // does not cost each message a connect.
  if (nanoseconds(CLOCK_MONOTONIC) < retryAfter_.load(std::memory_order_relaxed)) return -1;
  // A thread that finds another one connecting does not wait; its message is counted as dropped.
  const std::unique_lock lock(connecting_, std::try_to_lock);
  if (!lock.owns_lock()) return -1;
  // Another thread may have finished connecting between the first load and taking the lock.
  if (const int made = fd_.load(std::memory_order_acquire); made >= 0) return made;
  const int made = openConnection(path_);
  if (made < 0) {
    retryAfter_.store(nanoseconds(CLOCK_MONOTONIC) + std::chrono::nanoseconds(kRetryDelay).count(),
                      std::memory_order_relaxed);
    return -1;
  }
  fd_.store(made, std::memory_order_release);
  return made;
}

bool Sender::reconnect(int broken) noexcept {
  if (nanoseconds(CLOCK_MONOTONIC) < retryAfter_.load(std::memory_order_relaxed)) return false;
  const std::unique_lock lock(connecting_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  // Another thread may have put a new connection in its place already.
  pollfd p{broken, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) == 0) return true;
  const int made = openConnection(path_);
  if (made < 0) {
    retryAfter_.store(nanoseconds(CLOCK_MONOTONIC) + std::chrono::nanoseconds(kRetryDelay).count(),
                      std::memory_order_relaxed);
    return false;
  }
  // dup3 swaps the new connection in under the old number in one step. Other threads may be using
  // that number, so closing it first could let an unrelated file take it.
  const bool replaced = ::dup3(made, broken, O_CLOEXEC) == broken;
  ::close(made);
  return replaced;
}

void Sender::send(wire::Message message) noexcept {
  const int fd = connectedSocket();
  if (fd < 0) {
    drop(1);
    return;
  }
  // Taking the whole count at once keeps two threads from reporting the same drops. If 3 were
  // pending and this send fails, the 3 are put back and drop adds 1, making 4.
  const std::uint32_t pending = pending_.exchange(0, std::memory_order_relaxed);
  message.dropped = pending;
  char buffer[wire::kMaxPacketBytes];
  const std::size_t size = wire::encode(message, buffer);
  // ::send, not the injectable posix::sys::send: a test that makes the runtime's sends fail
  // must not have its failure taken by a log message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::send(fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
    if (attempt > 0 || !isBroken(errno) || !reconnect(fd)) break;
  }
  pending_.fetch_add(pending, std::memory_order_relaxed);
  drop(1);
}

void Sender::drain(std::chrono::milliseconds limit) noexcept {
  // Waits for the lock, unlike the senders, and holds it throughout, so reconnect cannot replace
  // the descriptor that is being drained.
  const std::lock_guard lock(connecting_);
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  // logd closes its end once it has read everything up to the end we announce here.
  ::shutdown(fd, SHUT_WR);
  const std::int64_t end = nanoseconds(CLOCK_MONOTONIC) + std::chrono::nanoseconds(limit).count();
  for (;;) {
    const std::int64_t left = end - nanoseconds(CLOCK_MONOTONIC);
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left / 1'000'000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p.revents & (POLLHUP | POLLERR)) != 0) return;
    char discard[256];
    // Incoming data is discarded; a result of 0 means that logd has closed its end.
    if (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) == 0) return;
  }
}

void send(const Log& log, LogType type, std::string_view format, const Argument* arguments,
          std::size_t count) noexcept {
  // The function is noexcept, so an exception from building the strings would otherwise terminate
  // the program.
  try {
    const std::string text = formatMessage(format, arguments, count, kMaxMessageBytes);
    wire::Message message;
    message.type = type;
    message.time = nanoseconds(CLOCK_REALTIME);
    message.subsystem = log.subsystem();
    message.category = log.category();
    message.text = text;
    log.sender().send(message);
  } catch (...) {
    // Out of memory: the message is lost, the caller goes on.
  }
}

}  // namespace detail

Log::Log(std::string_view subsystem, std::string_view category, detail::Sender& sender)
    : subsystem_(detail::cutAtCharacter(subsystem, kMaxNameBytes)),
      category_(detail::cutAtCharacter(category, kMaxNameBytes)),
      sender_(&sender) {}

Log os_log_create(std::string_view subsystem, std::string_view category) {
  return Log(subsystem, category, detail::Sender::shared());
}

void waitUntilLogRead(std::chrono::milliseconds limit) noexcept {
  detail::Sender::shared().drain(limit);
}

}  // namespace kavrel::oslog
