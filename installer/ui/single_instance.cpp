/*
 * Settles which copy of the app runs for a user, with a file lock as the judge and a local socket
 * as the messenger. claim() opens the folder and tries the lock; it ends either as the first copy,
 * bound and listening, or as a later one, which connects and waits for the reply in askToShow().
 * Connections to the first copy queue up in the socket until listen() attaches the notifier; from
 * then on answer() shows the window and replies. claim() has to come before listen(), which does
 * nothing without a listening socket.
 */
#include "installer/ui/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/posix/io.h"

namespace kavrel::installer::ui {
namespace {

constexpr auto lockName = "lock";
constexpr auto socketName = "instance";
constexpr char shown[] = "shown\n";
// How long a later copy waits for the first: to finish starting, and to answer.
constexpr auto startLimit = std::chrono::seconds(5);
constexpr int answerMilliseconds = 5000;

// False when the path and its closing null do not fit: with the 108 bytes Linux gives sun_path,
// 107 characters are the longest path that passes.
bool socketAddress(const std::string& folder, sockaddr_un& address) {
  const std::string path = folder + "/" + socketName;
  if (path.size() >= sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Asks the copy that listens in `folder` to show its window; true once it has.
bool askToShow(const std::string& folder) {
  sockaddr_un address{};
  if (!socketAddress(folder, address)) return false;
  const auto deadline = std::chrono::steady_clock::now() + startLimit;
  for (;;) {
    posix::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) return false;
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        0) {
      pollfd ready{connection.get(), POLLIN, 0};
      // Seven zeroed bytes for a reply of six: at most six are read, so the closing null stays in
      // place for strcmp.
      char reply[sizeof shown] = {};
      int polled = 0;
      while ((polled = ::poll(&ready, 1, answerMilliseconds)) < 0 && errno == EINTR) {
      }
      if (polled != 1) return false;
      const ssize_t read = ::read(connection.get(), reply, sizeof reply - 1);
      return read == static_cast<ssize_t>(sizeof shown - 1) && std::strcmp(reply, shown) == 0;
    }
    // The first copy holds the lock but may not be listening yet.
    if ((errno != ENOENT && errno != ECONNREFUSED) || std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// Defined here, where QSocketNotifier is a complete type: the header only declares it, and
// unique_ptr needs the whole type to delete it.
SingleInstance::SingleInstance() = default;
SingleInstance::~SingleInstance() = default;

std::string SingleInstance::defaultFolder() {
  return "/tmp/com.tamsel.kavrel.wakelatch." + std::to_string(::getuid());
}

SingleInstance::Claim SingleInstance::claim(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Claim::unavailable;
  const posix::UniqueFd directory =
      posix::openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  // The checks look at the opened folder, not at its path, and the lock is opened through the same
  // descriptor. A mode of 0755 leaves 055 under the mask and is refused; 0700 leaves 0.
  if (!directory || ::fstat(directory.get(), &info) != 0 || info.st_uid != ::getuid() ||
      (info.st_mode & 077) != 0) {
    return Claim::unavailable;
  }
  lock_ = posix::openAt(directory.get(), lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!lock_) return Claim::unavailable;
  // The kernel drops the lock when the process ends, however it ends, so a lock file left behind
  // does not block the next copy.
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    lock_.reset();
    if (errno != EWOULDBLOCK) return Claim::unavailable;
    return askToShow(folder) ? Claim::raisedOther : Claim::unavailable;
  }
  // Ours: a socket left by a copy that ended goes, and this copy listens in its place.
  sockaddr_un address{};
  if (!socketAddress(folder, address)) return Claim::unavailable;
  ::unlinkat(directory.get(), socketName, 0);
  listener_ = posix::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_ ||
      ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 8) != 0) {
    // The lock is held all the same, so this copy still counts as the first; it merely cannot be
    // asked to show its window.
    listener_.reset();
  }
  return Claim::first;
}

void SingleInstance::listen(std::function<void()> show) {
  if (!listener_) return;
  show_ = std::move(show);
  notifier_ = std::make_unique<QSocketNotifier>(listener_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { answer(); });
}

void SingleInstance::answer() {
  // The listener is non-blocking: once no connection waits, accept4 fails and the loop ends
  // instead of holding up the main thread.
  for (;;) {
    posix::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return;
    // Only the same user's copies may ask; the folder is closed to others anyway.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::getuid()) {
      continue;
    }
    // Comes before the reply, because the later copy takes the reply as proof that the window was
    // shown.
    show_();
    static_cast<void>(
        ::send(connection.get(), shown, sizeof shown - 1, MSG_NOSIGNAL | MSG_DONTWAIT));
  }
}

}  // namespace kavrel::installer::ui
