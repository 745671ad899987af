#include "platform/xpc/listener.h"

#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/checkin.h"
#include "platform/xpc/event_loop.h"
#include "platform/xpc/socket_io.h"

namespace kavrel::xpc {

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  State(std::string name, posix::UniqueFd listening, const ListenerLimits& caps)
      : serviceName(std::move(name)), fd(std::move(listening)), limits(caps) {}
  ~State() { closeListening(); }

  // Event loop: a connection came (each wakes one waiting thread). Takes one; this thread
  // comes back for the next after its other events, as several may have come with one
  // wake-up. At the cap of checks in progress it takes none: the next check to end does.
  void onAcceptable();
  // Gives back a connection's place in the counts when it ends.
  void release(uid_t uid);
  // Takes the next connection on this thread once it has dealt with its other events; once
  // a turn at most, so that a thread under a flood still serves what it has.
  void acceptLater() {
    if (acceptsHereLater()) return;
    const std::weak_ptr<State> weak = weak_from_this();
    const auto again = [weak] {
      std::erase_if(acceptingHere, [&](const auto& other) { return same(other, weak); });
      if (const auto state = weak.lock()) state->onAcceptable();
    };
    if (detail::EventLoop::instance().later(again)) {
      acceptingHere.push_back(weak);
    } else {
      (void)detail::EventLoop::instance().post(again);
    }
  }
  bool acceptsHereLater() const {
    const std::weak_ptr<const State> self = weak_from_this();
    return std::ranges::any_of(acceptingHere, [&](const auto& other) { return same(other, self); });
  }
  static bool same(const std::weak_ptr<const State>& a, const std::weak_ptr<const State>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  }
  // The listeners this thread comes back to take a connection from (weak, so that no later
  // listener can be taken for one that has gone).
  static thread_local std::vector<std::weak_ptr<const State>> acceptingHere;

  // Asks the delegate; false once the listener has gone.
  bool ask(const std::shared_ptr<Connection>& connection) {
    ListenerDelegate* asked;
    Listener* listener;
    {
      std::lock_guard lock(mutex);
      if (closed || delegate == nullptr) return false;
      asked = delegate;
      listener = owner;
      ++delegateCalls;
    }
    const State* const outer = beingAsked;
    beingAsked = this;
    const bool accepted = asked->shouldAcceptNewConnection(*listener, connection);
    beingAsked = outer;
    {
      std::lock_guard lock(mutex);
      --delegateCalls;
    }
    changed.notify_all();
    return accepted;
  }

  // Waits until no delegate call is in progress, except one on this thread (a delegate
  // that invalidates its own listener).
  void waitForDelegateCalls(std::unique_lock<std::mutex>& lock) {
    const int own = beingAsked == this ? 1 : 0;
    changed.wait(lock, [&] { return delegateCalls <= own; });
  }

  // Connections still in the backlog are reset and later ones refused, so that no client
  // waits on a listener that will never accept it; the path goes too. With mutex held, or
  // once nothing else can touch fd.
  void closeListening() {
    if (!fd) return;
    if (token != 0) detail::EventLoop::instance().unwatchListening(std::exchange(token, 0));
    fd.reset();
    if (!ownedPath.empty()) {
      // Remove the socket only if it is still the one this listener made.
      struct stat now {};
      if (::lstat(ownedPath.c_str(), &now) == 0 && now.st_dev == ownedDevice &&
          now.st_ino == ownedInode) {
        (void)::unlink(ownedPath.c_str());
      }
    }
  }

  const std::string serviceName;
  posix::UniqueFd fd;  // guarded by mutex once the loop watches it
  const ListenerLimits limits;
  std::filesystem::path ownedPath;
  dev_t ownedDevice = 0;
  ino_t ownedInode = 0;

  std::mutex mutex;
  std::condition_variable changed;
  ListenerDelegate* delegate = nullptr;
  Listener* owner = nullptr;
  bool closed = false;
  bool resumed = false;
  detail::EventLoop::Token token = 0;
  std::size_t checks = 0;  // connections accepted whose delegate has not answered
  bool backlog = false;    // connections may wait, left at the cap of checks
  int delegateCalls = 0;   // of those, the ones inside the delegate just now
  std::size_t open = 0;    // connections counted against the caps
  std::map<uid_t, std::size_t> openByUser;

  static thread_local const State* beingAsked;  // the listener whose delegate this thread runs

  // Held by a connection for as long as it counts against the caps.
  class Admission {
   public:
    Admission(std::weak_ptr<State> listener, uid_t uid)
        : listener_(std::move(listener)), uid_(uid) {}
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission() {
      if (const auto listener = listener_.lock()) listener->release(uid_);
    }

   private:
    std::weak_ptr<State> listener_;
    uid_t uid_;
  };
};

thread_local const Listener::State* Listener::State::beingAsked = nullptr;
thread_local std::vector<std::weak_ptr<const Listener::State>> Listener::State::acceptingHere;

std::size_t ListenerLimits::defaultConcurrentChecks() {
  // The pool has about one thread a core (event_loop.cpp).
  return std::max<std::size_t>(4, std::thread::hardware_concurrency() / 2);
}

void Listener::State::release(uid_t uid) {
  std::lock_guard lock(mutex);
  --open;
  const auto found = openByUser.find(uid);
  if (found != openByUser.end() && --found->second == 0) openByUser.erase(found);
}

void Listener::State::onAcceptable() {
  posix::UniqueFd accepted;
  detail::PeerCredentials credentials;
  {
    // Taken and counted under one lock, so that the caps turn away the later of two
    // connections whichever thread takes each; what the count does not need is asked after.
    std::lock_guard lock(mutex);
    if (closed || !fd) return;
    // This thread comes back for it anyway.
    if (acceptsHereLater()) return;
    if (checks >= limits.concurrentChecks) {
      backlog = true;  // they wait in the kernel's queue
      return;
    }
    accepted = detail::acceptFrom(fd.get(), true);
    const int error = errno;
    if (!accepted) {
      if (error == EAGAIN || error == EWOULDBLOCK) {
        backlog = false;  // none left, or another thread took it
        return;
      }
      if (error == ECONNABORTED || error == EPROTO || error == EPERM) {
        acceptLater();  // a client that gave up: the next one is taken as usual
      } else if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // Out of descriptors or memory: let it pass instead of spinning on the backlog.
        (void)detail::EventLoop::instance().runAt(
            detail::EventLoop::Clock::now() + std::chrono::milliseconds(50),
            [weak = weak_from_this()] {
              if (const auto state = weak.lock()) state->onAcceptable();
            });
      } else {
        // The socket itself is unusable; waiting on it would only spin, so it is closed, as
        // invalidate() does, and clients are turned away instead of left waiting.
        closed = true;
        closeListening();
      }
      return;
    }
    acceptLater();
    credentials = detail::peerCredentials(accepted.get());
    const std::size_t ofUser =
        openByUser.contains(credentials.uid) ? openByUser[credentials.uid] : 0;
    // Past a cap: closed unread, the delegate never hears of it.
    if (open >= limits.connections || ofUser >= limits.connectionsPerUser) return;
    ++open;
    ++openByUser[credentials.uid];
    ++checks;
  }
  const uid_t uid = credentials.uid;
  auto admission = std::make_shared<Admission>(weak_from_this(), uid);
  // For a connection made before the listening socket named writers (queued while a
  // launchd job started): what it sends from now on names its writer too. One that cannot
  // is closed unread as well, its place given back.
  if (!detail::passCredentials(accepted.get())) {
    admission.reset();
    std::lock_guard lock(mutex);
    --checks;
    return;
  }
  posix::UniqueFd pidfd = detail::peerPidfd(accepted.get());
  std::shared_ptr<Connection> connection = Connection::serving(
      serviceName, std::move(accepted),
      Connection::Peer{credentials.pid, credentials.uid, std::move(pidfd)}, std::move(admission));
  // The check and the first turn may be slow: another thread accepts meanwhile.
  const detail::EventLoop::Busy busy;
  const bool yes = ask(connection);
  {
    std::lock_guard lock(mutex);
    --checks;
    // Each check that ends while connections wait takes the next, so that as many run at
    // once as before the cap was reached.
    if (backlog) acceptLater();
  }
  connection->checked(yes);
}

Listener::Listener(std::shared_ptr<State> state, std::error_code error)
    : state_(std::move(state)), error_(error) {
  if (state_) state_->owner = this;
}

Listener Listener::forMachService(std::string_view name, const ListenerLimits& limits) {
  std::error_code error;
  posix::UniqueFd fd(detail::checkedInSocket(name, detail::ActivationEnvironment::ofThisProcess(),
                                             ::getpid(), error));
  if (!fd) return Listener(nullptr, error);
  if (!detail::setNonBlocking(fd.get()) || !detail::passCredentials(fd.get())) {
    return Listener(nullptr, posix::lastError());
  }
  return Listener(std::make_shared<State>(std::string(name), std::move(fd), limits), {});
}

Listener Listener::forSocketPath(const std::filesystem::path& path, const ListenerLimits& limits) {
  std::error_code error;
  posix::UniqueFd fd = detail::listenAt(path, error);
  if (!fd) return Listener(nullptr, error);
  if (!detail::setNonBlocking(fd.get()) || !detail::passCredentials(fd.get())) {
    return Listener(nullptr, posix::lastError());
  }
  auto state = std::make_shared<State>(path.filename().string(), std::move(fd), limits);
  struct stat made {};
  if (::lstat(path.c_str(), &made) == 0) {
    state->ownedPath = path;
    state->ownedDevice = made.st_dev;
    state->ownedInode = made.st_ino;
  }
  return Listener(std::move(state), {});
}

Listener::~Listener() {
  if (!state_) return;
  invalidate();
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->delegateCalls == 0; });
}

void Listener::setDelegate(ListenerDelegate* delegate) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->delegate = delegate;
}

void Listener::resume() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->resumed || state_->closed) return;
  state_->resumed = true;
  // Weak: the loop's callback must not keep a listener alive that its owner let go.
  state_->token = detail::EventLoop::instance().watchListening(
      state_->fd.get(), [weak = std::weak_ptr(state_)](std::uint32_t) {
        if (const auto state = weak.lock()) state->onAcceptable();
      });
  if (state_->token == 0) {
    // Without a place in the loop nothing would ever accept: clients are turned away now.
    error_ = posix::lastError();
    state_->closed = true;
    state_->closeListening();
  }
}

void Listener::invalidate() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->closed) {
    state_->closed = true;
    state_->closeListening();  // accepting happens under the same lock, so none is under way
  }
  // From here on the delegate is not called, so its owner may let it go.
  state_->waitForDelegateCalls(lock);
}

}  // namespace kavrel::xpc
