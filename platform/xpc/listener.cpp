#include "platform/xpc/listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/checkin.h"
#include "platform/xpc/runtime_threads.h"
#include "platform/xpc/socket_io.h"

namespace kavrel::xpc {

struct Listener::State {
  State(std::string name, posix::UniqueFd listening, posix::UniqueFd stopFd)
      : serviceName(std::move(name)), fd(std::move(listening)), stop(std::move(stopFd)) {}
  ~State() { closeListening(); }

  // Asks the delegate; false once the listener has gone.
  bool ask(const std::shared_ptr<Connection>& connection) {
    ListenerDelegate* asked;
    Listener* listener;
    {
      std::lock_guard lock(mutex);
      if (closed || delegate == nullptr) return false;
      asked = delegate;
      listener = owner;
      ++asking;
    }
    const State* const outer = beingAsked;
    beingAsked = this;
    const bool accepted = asked->shouldAcceptNewConnection(*listener, connection);
    beingAsked = outer;
    {
      std::lock_guard lock(mutex);
      --asking;
    }
    changed.notify_all();
    return accepted;
  }

  // Waits until no delegate call is in progress, except one on this thread (a delegate
  // that invalidates its own listener).
  void waitForDelegateCalls(std::unique_lock<std::mutex>& lock) {
    const int own = beingAsked == this ? 1 : 0;
    changed.wait(lock, [&] { return asking <= own; });
  }

  // Connections still in the backlog are reset and later ones refused, so that no client
  // waits on a listener that will never accept it; the path goes too. Called once no
  // acceptor can touch fd.
  void closeListening() {
    if (!fd) return;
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
  posix::UniqueFd fd;          // guarded by mutex once acceptors may run
  const posix::UniqueFd stop;  // eventfd, readable once the listener stops: wakes every acceptor
  std::filesystem::path ownedPath;
  dev_t ownedDevice = 0;
  ino_t ownedInode = 0;

  std::mutex mutex;
  std::condition_variable changed;
  ListenerDelegate* delegate = nullptr;
  Listener* owner = nullptr;
  bool closed = false;
  bool resumed = false;
  int asking = 0;
  int acceptors = 0;  // threads that poll or accept on fd: one, or none once stopped

  static thread_local const State* beingAsked;  // the listener whose delegate this thread runs
};

thread_local const Listener::State* Listener::State::beingAsked = nullptr;

// Serves a new connection on the thread that accepted it, after handing the accepting on
// to another runtime thread: a new connection then needs no extra thread switch, and a slow
// delegate holds up only its own connection.
void Listener::acceptNext(const std::shared_ptr<State>& state) {
  if (!detail::runOnRuntimeThread([state] { acceptUntilStopped(state); })) {
    std::lock_guard lock(state->mutex);
    if (--state->acceptors == 0 && state->closed) state->closeListening();
  }
}

void Listener::acceptUntilStopped(const std::shared_ptr<State>& state) {
  for (;;) {
    pollfd waits[2] = {{state->fd.get(), POLLIN, 0}, {state->stop.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
    if (waits[1].revents != 0) break;
    if (waits[0].revents == 0) continue;
    posix::UniqueFd fd = detail::acceptFrom(state->fd.get());
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: let it pass instead of spinning on the backlog.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO || errno == EINTR) continue;
      break;
    }
    std::shared_ptr<Connection> connection = Connection::serving(state->serviceName, std::move(fd));
    acceptNext(state);
    connection->serveAccepted(state->ask(connection));
    return;
  }
  std::lock_guard lock(state->mutex);
  if (--state->acceptors == 0 && state->closed) state->closeListening();
  state->changed.notify_all();
}

Listener::Listener(std::shared_ptr<State> state, std::error_code error)
    : state_(std::move(state)), error_(error) {
  if (state_) state_->owner = this;
}

Listener Listener::forMachService(std::string_view name) {
  std::error_code error;
  posix::UniqueFd fd(detail::checkedInSocket(name, detail::ActivationEnvironment::ofThisProcess(),
                                             ::getpid(), error));
  if (!fd) return Listener(nullptr, error);
  posix::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return Listener(nullptr, posix::lastError());
  return Listener(std::make_shared<State>(std::string(name), std::move(fd), std::move(stop)), {});
}

Listener Listener::forSocketPath(const std::filesystem::path& path) {
  std::error_code error;
  posix::UniqueFd fd = detail::listenAt(path, error);
  if (!fd) return Listener(nullptr, error);
  posix::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return Listener(nullptr, posix::lastError());
  auto state = std::make_shared<State>(path.filename().string(), std::move(fd), std::move(stop));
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
  state_->changed.wait(lock, [&] { return state_->asking == 0 && state_->acceptors == 0; });
}

void Listener::setDelegate(ListenerDelegate* delegate) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->delegate = delegate;
}

void Listener::resume() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->resumed || state_->closed) return;
    state_->resumed = true;
    state_->acceptors = 1;
  }
  acceptNext(state_);
}

void Listener::invalidate() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (!state_->closed) {
    state_->closed = true;
    if (state_->acceptors == 0) {
      state_->closeListening();
    } else {
      const std::uint64_t one = 1;
      (void)!::write(state_->stop.get(), &one, sizeof(one));  // the last acceptor closes the socket
    }
  }
  // From here on the delegate is not called, so its owner may let it go.
  state_->waitForDelegateCalls(lock);
}

}  // namespace kavrel::xpc
