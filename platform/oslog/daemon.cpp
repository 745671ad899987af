#include "platform/oslog/daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/posix/io.h"
#include "platform/posix/listening_socket.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5; older C library headers lack it
#endif

namespace kavrel::oslog {

namespace {

using posix::UniqueFd;

constexpr std::size_t kOtherProcesses = 8;  // forked children remembered per connection
// A sender's clock may be off; a time outside this much before the arrival is not believed.
constexpr std::int64_t kClockSlack = 60'000'000'000;

std::int64_t nanoseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The executable of `pid`, confirmed through `pidfd` (when given) to be of the process the
// pid named: once it has ended, the pid may name another.
std::string executableOf(pid_t pid, int pidfd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char path[PATH_MAX];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return {};
  if (pidfd >= 0 && posix::pidfdSendSignal(pidfd, 0) != 0) return {};
  return validUtf8(std::string_view(path, static_cast<std::size_t>(n)));
}

// Every message received names its writer (SO_PASSCRED), from the first connection on.
UniqueFd listenAt(const std::string& path, std::error_code& error) {
  // An earlier logd's socket is replaced; anything else at the path is left alone.
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) ::unlink(path.c_str());
  UniqueFd fd = posix::listenOn(path, SOCK_SEQPACKET | SOCK_NONBLOCK, true);
  if (!fd) error = posix::lastError();
  return fd;
}

struct Peer {
  UniqueFd fd;
  pid_t pid = 0;
  uid_t uid = 0;
  std::string process;
  bool mayRead = false;  // root or of the readers' group
  bool streaming = false;
  std::uint8_t streamFlags = 0;
  bool receivedAny = false;
  std::vector<std::pair<pid_t, std::string>> others;
};

}  // namespace

struct Daemon::Impl {
  DaemonSettings settings;
  UniqueFd listening;
  UniqueFd epoll;
  UniqueFd timer;
  Store store;
  RateLimiter limiter;
  std::unordered_map<int, Peer> peers;
  std::unordered_map<uid_t, std::size_t> perUser;
  std::vector<int> streams;
  bool listeningWatched = true;
  bool reportedStoreError = false;

  Impl(DaemonSettings s, UniqueFd l, Store st)
      : settings(std::move(s)),
        listening(std::move(l)),
        store(std::move(st)),
        limiter(settings.rate) {}

  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
  }

  void acceptAll() {
    for (;;) {
      UniqueFd fd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: stop accepting until the next tick rather than spin.
          ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, listening.get(), nullptr);
          listeningWatched = false;
        }
        return;
      }
      ucred credentials{};
      socklen_t length = sizeof credentials;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) continue;
      if (peers.size() >= settings.connections ||
          (credentials.uid != 0 && perUser[credentials.uid] >= settings.connectionsPerUser)) {
        continue;  // closed: its messages are dropped at the sender
      }
      Peer peer;
      peer.pid = credentials.pid;
      peer.uid = credentials.uid;
      int pidfd = -1;
      length = sizeof pidfd;
      const bool havePidfd =
          ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0;
      const UniqueFd ownedPidfd(havePidfd ? pidfd : -1);
      peer.process = executableOf(peer.pid, ownedPidfd.get());
      peer.mayRead = credentials.uid == 0 || mayRead(fd.get(), credentials.gid);
      const int raw = fd.get();
      peer.fd = std::move(fd);
      ++perUser[peer.uid];
      peers.emplace(raw, std::move(peer));
      watch(raw);
    }
  }

  bool mayRead(int fd, gid_t primary) const {
    if (primary == settings.readers) return true;
    gid_t groups[NGROUPS_MAX];
    socklen_t length = sizeof groups;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &length) != 0) return false;
    const std::size_t count = length / sizeof(gid_t);
    return std::find(groups, groups + count, settings.readers) != groups + count;
  }

  void drop(int fd) {
    const auto found = peers.find(fd);
    if (found == peers.end()) return;
    if (--perUser[found->second.uid] == 0) perUser.erase(found->second.uid);
    std::erase(streams, fd);
    peers.erase(found);  // closes it, which takes it out of the epoll set
  }

  const std::string& processOf(Peer& peer, pid_t pid) {
    if (pid == peer.pid) return peer.process;
    for (const auto& [known, path] : peer.others) {
      if (known == pid) return path;
    }
    if (peer.others.size() == kOtherProcesses) peer.others.erase(peer.others.begin());
    // It sent this a moment ago; without a pidfd of it that is as sure as it gets.
    peer.others.emplace_back(pid, executableOf(pid, -1));
    return peer.others.back().second;
  }

  // Reads what the peer sent, up to the turn's share; false when it is to be dropped.
  bool serve(Peer& peer) {
    for (std::size_t i = 0; i < settings.packetsPerTurn; ++i) {
      char packet[wire::kMaxPacketBytes + 1];
      const posix::NamedReceive received = posix::receiveNamed(
          peer.fd.get(), std::as_writable_bytes(std::span(packet)), MSG_DONTWAIT);
      const ssize_t n = received.size;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false;  // the sender's end; a draining sender waits for this close
      // Descriptors nobody asked for, or a packet cut short, and the peer is done.
      if (received.carriedDescriptors || received.truncated || !received.writer) return false;
      const ucred credentials = *received.writer;
      const std::string_view bytes(packet, static_cast<std::size_t>(n));
      const bool first = !peer.receivedAny;
      peer.receivedAny = true;
      if (bytes.size() == 2 && static_cast<std::uint8_t>(bytes[0]) == wire::kStreamRequest &&
          first) {
        if (!peer.mayRead) return false;
        peer.streaming = true;
        peer.streamFlags = static_cast<std::uint8_t>(bytes[1]);
        streams.push_back(peer.fd.get());
        continue;
      }
      const auto decoded = wire::decode(bytes);
      if (!decoded || peer.streaming) return false;  // a peer that misbehaves is let go
      take(peer, credentials, *decoded);
    }
    return true;
  }

  void take(Peer& peer, const ucred& credentials, const wire::Message& m) {
    Record r;
    r.pid = credentials.pid;
    r.uid = credentials.uid;
    r.process = processOf(peer, credentials.pid);
    r.subsystem = validUtf8(m.subsystem);
    r.category = validUtf8(m.category);
    const RateLimiter::Sender sender{r.pid, r.uid, r.process, r.subsystem, r.category};
    const auto now = std::chrono::nanoseconds(nanoseconds(CLOCK_MONOTONIC));
    limiter.addDropped(sender, m.dropped, now);
    if (!limiter.admit(sender, now)) return;
    const std::int64_t arrived = nanoseconds(CLOCK_REALTIME);
    r.time = m.time <= arrived && m.time >= arrived - kClockSlack ? m.time : arrived;
    r.type = m.type;
    r.message = validUtf8(m.text);
    keep(r);
  }

  void keep(const Record& r) {
    if (r.type != LogType::debug) {
      if (const std::error_code error = store.append(r); error && !reportedStoreError) {
        std::fprintf(stderr, "logd: cannot write the store: %s\n", error.message().c_str());
        reportedStoreError = true;
      } else if (!error) {
        reportedStoreError = false;
      }
    }
    if (streams.empty()) return;
    std::string line = storeLine(r);
    line.pop_back();
    std::vector<int> gone;
    for (const int fd : streams) {
      const Peer& peer = peers.at(fd);
      if (r.type == LogType::debug && (peer.streamFlags & wire::kStreamDebug) == 0) continue;
      if (r.type == LogType::info &&
          (peer.streamFlags & (wire::kStreamInfo | wire::kStreamDebug)) == 0) {
        continue;
      }
      // A reader that falls behind misses records; it never holds logd up.
      if (::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
          errno != EAGAIN && errno != EWOULDBLOCK) {
        gone.push_back(fd);
      }
    }
    for (const int fd : gone) drop(fd);
  }

  void report(bool all) {
    const auto now = std::chrono::nanoseconds(nanoseconds(CLOCK_MONOTONIC));
    for (DropReport& d : limiter.due(now, all)) {
      Record r;
      r.time = nanoseconds(CLOCK_REALTIME);
      r.type = LogType::defaultType;
      r.pid = d.pid;
      r.uid = d.uid;
      r.process = std::move(d.process);
      r.subsystem = std::move(d.subsystem);
      r.category = std::move(d.category);
      r.message = d.text();
      keep(r);
    }
  }
};

Daemon::Daemon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Daemon::~Daemon() = default;

std::unique_ptr<Daemon> Daemon::create(DaemonSettings settings, std::error_code& error) {
  std::optional<Store> store =
      Store::open(settings.storeFolder, settings.store, settings.readers, error);
  if (!store) return nullptr;
  UniqueFd listening = listenAt(settings.socketPath, error);
  if (!listening) return nullptr;
  auto impl = std::make_unique<Impl>(std::move(settings), std::move(listening), std::move(*store));
  impl->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  impl->timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!impl->epoll || !impl->timer) {
    error = posix::lastError();
    return nullptr;
  }
  const itimerspec second{{1, 0}, {1, 0}};
  ::timerfd_settime(impl->timer.get(), 0, &second, nullptr);
  impl->watch(impl->listening.get());
  impl->watch(impl->timer.get());
  return std::unique_ptr<Daemon>(new Daemon(std::move(impl)));
}

void Daemon::run(int stopFd) {
  Impl& d = *impl_;
  d.watch(stopFd);
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(d.epoll.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("logd: epoll_wait");
      break;
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stopFd) {
        d.report(true);
        ::epoll_ctl(d.epoll.get(), EPOLL_CTL_DEL, stopFd, nullptr);
        return;
      }
      if (fd == d.listening.get()) {
        d.acceptAll();
      } else if (fd == d.timer.get()) {
        std::uint64_t ticks;
        [[maybe_unused]] const ssize_t ignored = ::read(fd, &ticks, sizeof ticks);
        if (!d.listeningWatched) {
          d.watch(d.listening.get());
          d.listeningWatched = true;
        }
        d.report(false);
      } else if (const auto found = d.peers.find(fd); found != d.peers.end()) {
        Peer& peer = found->second;
        // A streaming reader sends nothing more; its readiness means it has gone.
        if (peer.streaming || !d.serve(peer)) d.drop(fd);
      }
    }
  }
}

}  // namespace kavrel::oslog
