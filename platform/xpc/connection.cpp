#include "platform/xpc/connection.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "platform/launchd/mach_service_name.h"
#include "platform/oslog/os_log.h"
#include "platform/posix/io.h"
#include "platform/xpc/socket_io.h"

namespace kavrel::xpc {
namespace {

// Ends that are the peer's fault: the serving side logs them, as the peer cannot be trusted
// to say why it was dropped.
bool peerMisbehaved(std::string_view reason) {
  return reason.starts_with("the peer sent ") || reason.starts_with("a process other than") ||
         reason.starts_with("the peer took too long") ||
         reason.starts_with("the peer did not read");
}

Error invalidError(const std::string& service, const std::string& reason) {
  return {ErrorCode::connectionInvalid,
          "The connection to service named " + service + " was invalidated: " + reason + "."};
}

void reportLater(const std::shared_ptr<const Connection::ErrorHandler>& onError, Error error) {
  if (!onError || !*onError) return;
  (void)detail::EventLoop::instance().post(
      [onError, error = std::move(error)] { (*onError)(error); });
}

// Reads per turn of a connection, so that a peer that streams cannot keep its thread.
constexpr std::size_t kReadsPerTurn = 4;
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;
// Frames waiting for a peer that does not read them: one largest frame's worth; past this,
// or when they have waited kFrameTimeLimit, the connection ends.
constexpr std::size_t kMaxUnsentBytes = wire::kMaxFrameBody + wire::kLengthPrefix;

}  // namespace

// How long a frame may take to arrive once its first byte has, and how long frames may wait
// for a peer to read them: a peer cannot hold memory or a connection's turn by never
// finishing a frame or never reading.
class FrameClock {
 public:
  static FrameClock& instance() {
    static FrameClock* const clock = new FrameClock;  // never destroyed, like the loop
    return *clock;
  }

  enum class Kind { arriving, unread };

  // (Re)starts the clock of the connection's unfinished frame, or of its unread frames.
  void start(const std::shared_ptr<Connection>& connection, Kind kind) {
    std::lock_guard lock(mutex_);
    running_[{connection.get(), kind}] = {connection, std::chrono::steady_clock::now()};
    if (!ticking_ && timer_) {
      const itimerspec every{.it_interval = kTick, .it_value = kTick};
      ticking_ = ::timerfd_settime(timer_.get(), 0, &every, nullptr) == 0;
    }
  }
  void stop(const Connection* connection, Kind kind) {
    std::lock_guard lock(mutex_);
    running_.erase({connection, kind});
  }
  void stopAll(const Connection* connection) {
    std::lock_guard lock(mutex_);
    running_.erase({connection, Kind::arriving});
    running_.erase({connection, Kind::unread});
  }

 private:
  static constexpr timespec kTick{.tv_sec = 0, .tv_nsec = 250'000'000};
  struct Running {
    std::weak_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };

  FrameClock() : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (timer_) {
      token_ = detail::EventLoop::instance().watch(timer_.get(), EPOLLIN,
                                                   [this](std::uint32_t) { tick(); });
    }
  }

  void tick() {
    std::uint64_t expirations;
    (void)!::read(timer_.get(), &expirations, sizeof(expirations));
    std::vector<std::pair<std::shared_ptr<Connection>, Kind>> late;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = running_.begin(); it != running_.end();) {
        if (now - it->second.since < kFrameTimeLimit) {
          ++it;
        } else if (auto connection = it->second.connection.lock()) {
          late.emplace_back(std::move(connection), it->first.second);
          ++it;
        } else {
          it = running_.erase(it);
        }
      }
      if (running_.empty() && ticking_) {
        const itimerspec never{};
        (void)::timerfd_settime(timer_.get(), 0, &never, nullptr);
        ticking_ = false;
      }
    }
    (void)detail::EventLoop::instance().rearm(token_, timer_.get(), EPOLLIN);
    for (const auto& [connection, kind] : late) {
      if (kind == Kind::arriving) {
        connection->end("the peer took too long to send a frame", true);
      } else {
        connection->end("the peer did not read what was sent to it", false);
      }
    }
  }

  std::mutex mutex_;
  std::map<std::pair<const Connection*, Kind>, Running> running_;
  bool ticking_ = false;
  const posix::UniqueFd timer_;
  detail::EventLoop::Token token_ = 0;
};

// --- creation -----------------------------------------------------------------------------

Connection::Connection(Side side, std::string serviceName, posix::UniqueFd fd, Peer peer,
                       std::string failure)
    : side_(side),
      serviceName_(std::move(serviceName)),
      peer_(std::move(peer)),
      failure_(std::move(failure)),
      fd_(std::move(fd)) {}

std::shared_ptr<Connection> Connection::create(std::string_view machServiceName,
                                               const ConnectionOptions& options) {
  std::string name(machServiceName);
  std::string failure;
  posix::UniqueFd fd;
  Peer peer;
  if (!launchd::isValidMachServiceName(name)) {
    failure = "the service name is not valid";
  } else if (!options.privileged) {
    failure = "no such service in the user domain";
  } else {
    std::error_code error;
    fd = detail::connectTo(options.systemServiceFolder / name, error);
    if (!fd) {
      failure = "no service is registered under that name (" + error.message() + ")";
    } else if (!detail::setNonBlocking(fd.get())) {
      failure = "the connection could not be set up (" + posix::lastError().message() + ")";
      fd.reset();
    } else {
      const detail::PeerCredentials credentials = detail::peerCredentials(fd.get(), false);
      peer = {credentials.pid, credentials.uid, {}};
    }
  }
  return std::shared_ptr<Connection>(new Connection(Side::client, std::move(name), std::move(fd),
                                                    std::move(peer), std::move(failure)));
}

std::shared_ptr<Connection> Connection::serving(std::string serviceName, posix::UniqueFd fd,
                                                Peer peer, std::shared_ptr<void> admission) {
  auto connection = std::shared_ptr<Connection>(new Connection(
      Side::server, std::move(serviceName), std::move(fd), std::move(peer), std::string()));
  connection->checking_ = true;
  connection->admission_ = std::move(admission);
  return connection;
}

Connection::~Connection() {
  FrameClock::instance().stopAll(this);
  // Calls still waiting on a connection nobody resumed or invalidated get their error too.
  for (auto& [id, pending] : pending_) {
    reportLater(pending.onError, invalidError(serviceName_, "the connection was released"));
  }
}

// --- configuration ------------------------------------------------------------------------

void Connection::setRemoteObjectInterface(Interface interface) {
  std::lock_guard lock(mutex_);
  remoteInterface_ = interface;
}

void Connection::setExportedInterface(Interface interface) {
  std::lock_guard lock(mutex_);
  exportedInterface_ = interface;
}

void Connection::setExportedObjectErased(std::shared_ptr<ExportedObject> object) {
  std::unique_lock lock(mutex_);
  if (tornDown_) return;  // released right away, outside the lock
  std::swap(exported_, object);
  lock.unlock();
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (tornDown_) return;
  std::swap(invalidationHandler_, handler);
  lock.unlock();
}

bool Connection::remoteInterfaceIs(const InterfaceDeclaration& declaration) const {
  std::lock_guard lock(mutex_);
  return remoteInterface_ && &remoteInterface_->declaration() == &declaration;
}

// --- life ---------------------------------------------------------------------------------

void Connection::resume() {
  std::unique_lock lock(mutex_);
  if (resumed_ || invalidated_) return;
  resumed_ = true;
  if (checking_) return;  // starts once the delegate has accepted
  if (!fd_) {
    lock.unlock();
    invalidate();
    return;
  }
  lock.unlock();
  startWatching(true);
}

void Connection::checked(bool accepted) {
  std::unique_lock lock(mutex_);
  checking_ = false;
  if (!accepted || invalidated_) {
    // Refused: nothing has been read and nothing will be.
    invalidated_ = true;
    lock.unlock();
    breakStream();
    tearDown(accepted ? "the connection was invalidated" : "the service refused the connection");
    return;
  }
  const bool resumed = resumed_;
  lock.unlock();
  if (!resumed) return;
  // The thread that accepted it reads the first calls itself: they are usually there
  // already, and waiting for the loop to report them would cost a thread switch. The socket
  // joins the loop quiet, so no other thread wakes only to find this one reading; the read
  // arms it when it is done.
  startWatching(false);
  onSocketReady();
}

void Connection::startWatching(bool armed) {
  detail::EventLoop& loop = detail::EventLoop::instance();
  const std::weak_ptr<Connection> weak = weak_from_this();
  {
    // Held while watching starts, so a loop thread that gets the first event at once
    // waits here until the tokens are in place.
    std::lock_guard lock(mutex_);
    if (invalidated_ || tornDown_) return;
    socketWatch_ = loop.watch(fd_.get(), armed ? std::uint32_t{EPOLLIN} : 0, [weak](std::uint32_t) {
      if (const auto self = weak.lock()) self->onSocketReady();
    });
    if (socketWatch_ != 0 && peer_.pidfd) {
      // The connection belongs to the process that opened it, whoever else holds the socket.
      pidfdWatch_ = loop.watch(peer_.pidfd.get(), EPOLLIN, [weak](std::uint32_t) {
        if (const auto self = weak.lock()) self->end("the peer's process ended", false);
      });
    }
    watching_ = socketWatch_ != 0;
    if (watching_) {
      self_ = shared_from_this();
      return;
    }
    invalidated_ = true;
  }
  breakStream();
  tearDown("no runtime thread is available");
}

void Connection::invalidate() {
  std::unique_lock lock(mutex_);
  if (invalidated_) return;
  invalidated_ = true;
  const bool watching = watching_;
  const bool checking = checking_;
  // Nothing left that must run on a runtime thread (no handler, no call waiting, no
  // exported object) and no thread reading: ended here, without a turn of the loop.
  const bool quiet =
      watching && !reading_ && !invalidationHandler_ && pending_.empty() && !exported_;
  if (quiet) reading_ = true;  // a loop thread that comes now leaves it to this one
  lock.unlock();
  if (quiet) {
    breakStream();
    tearDown("the connection was invalidated");
    return;
  }
  if (watching) {
    breakStream();  // the loop sees the end and tears down
    return;
  }
  if (checking) return;  // torn down once the delegate has answered
  auto self = shared_from_this();
  if (!detail::EventLoop::instance().post(
          [self] { self->tearDown("the connection was invalidated"); })) {
    tearDown("the connection was invalidated");
  }
}

void Connection::end(const std::string& reason, bool unlessBusy) {
  {
    std::lock_guard lock(mutex_);
    if (invalidated_ || (unlessBusy && reading_)) return;
    endReason_ = reason;
  }
  invalidate();
}

void Connection::breakStream() {
  if (fd_) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

void Connection::onSocketReady() {
  std::string reason;
  bool ended = false;
  const auto why = [this] {  // with mutex_ held
    return endReason_.empty() ? std::string("the connection was invalidated") : endReason_;
  };
  {
    std::lock_guard lock(mutex_);
    // Another thread reads already (the one that accepted it, or one woken by a hang-up);
    // it arms the socket again when it is done, so nothing is missed.
    if (tornDown_ || reading_) return;
    if (invalidated_) {
      ended = true;
      reason = why();
    }
    reading_ = true;
  }
  wire::Frame frame;
  for (std::size_t reads = 0; !ended;) {
    const wire::FrameBuffer::Status status = frames_.next(frame);
    if (status == wire::FrameBuffer::Status::malformed) {
      reason = "the peer sent a malformed frame";
      ended = true;
    } else if (status == wire::FrameBuffer::Status::frame) {
      const bool fine = frame.kind == wire::Kind::Call
                            ? side_ == Side::server && handleCall(frame)
                            : side_ == Side::client && handleReply(frame);
      if (!fine) {
        reason = "the peer sent a frame that does not fit the interface";
        ended = true;
      }
    } else if (reads++ == kReadsPerTurn) {
      break;  // a turn for the others; the loop comes back while bytes wait
    } else {
      std::array<std::byte, kReadChunk> chunk;
      detail::Sender sender;
      const ssize_t received = side_ == Side::server ? detail::receiveSome(fd_.get(), chunk, sender)
                                                     : detail::receiveSome(fd_.get(), chunk);
      if (received > 0 && side_ == Side::server && !sentByPeer(sender)) {
        // Whoever else holds the socket (a child that inherited it, a process it was passed
        // to) speaks with another process's voice: what was checked is the peer.
        reason = "a process other than the peer sent on the connection";
        ended = true;
      } else if (received > 0) {
        frames_.append(std::span(chunk.data(), static_cast<std::size_t>(received)));
        // A short read took all there was; what comes next wakes the loop again.
        if (static_cast<std::size_t>(received) < chunk.size()) reads = kReadsPerTurn;
      } else if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        std::lock_guard lock(mutex_);
        // An end we caused ourselves (invalidate shuts the socket down) is no peer's doing.
        if (invalidated_) {
          reason = why();
        } else {
          reason = frames_.holdsPartialFrame() ? "the peer sent a truncated frame"
                                               : "the peer closed the connection";
        }
        ended = true;
      }
    }
  }
  if (ended) {
    {
      std::lock_guard lock(mutex_);
      invalidated_ = true;
      reading_ = false;
    }
    breakStream();
    tearDown(reason);
    return;
  }
  if (frames_.holdsPartialFrame()) {
    if (!frameClockRunning_ || frameClockFor_ != frames_.framesTaken()) {
      frameClockRunning_ = true;
      frameClockFor_ = frames_.framesTaken();
      FrameClock::instance().start(shared_from_this(), FrameClock::Kind::arriving);
    }
  } else if (frameClockRunning_) {
    frameClockRunning_ = false;
    FrameClock::instance().stop(this, FrameClock::Kind::arriving);
  }
  detail::EventLoop::Token token;
  {
    std::lock_guard lock(mutex_);
    reading_ = false;
    token = socketWatch_;
    ended = invalidated_;
    if (ended) reason = why();
  }
  if (ended) {
    // Invalidated while this thread read (often by a reply handler): end it now rather
    // than wait for the loop to report the shut-down socket.
    tearDown(reason);
    return;
  }
  (void)detail::EventLoop::instance().rearm(token, fd_.get(), EPOLLIN);
}

bool Connection::sentByPeer(const detail::Sender& sender) const {
  // A peer the kernel could not name cannot be told from anyone else. The pid alone names
  // the writer: the kernel records its real user id, the peer's effective one, which differ
  // in a set-user-id program.
  return peer_.pid > 0 && sender.pid == peer_.pid;
}

std::string Connection::invalidationReason() const {
  std::lock_guard lock(mutex_);
  return invalidationReason_;
}

void Connection::tearDown(const std::string& reason) {
  std::map<std::uint64_t, Pending> pending;
  std::function<void()> handler;
  std::shared_ptr<ExportedObject> exported;
  std::shared_ptr<void> admission;
  std::shared_ptr<Connection> self;  // released last
  detail::EventLoop::Token socketWatch, pidfdWatch;
  {
    std::lock_guard lock(mutex_);
    if (tornDown_) return;
    tornDown_ = true;
    invalidated_ = true;
    watching_ = false;
    invalidationReason_ = failure_.empty() ? reason : failure_;
    pending.swap(pending_);
    handler.swap(invalidationHandler_);
    exported.swap(exported_);
    admission.swap(admission_);
    self.swap(self_);
    socketWatch = std::exchange(socketWatch_, 0);
    pidfdWatch = std::exchange(pidfdWatch_, 0);
  }
  detail::EventLoop& loop = detail::EventLoop::instance();
  if (socketWatch != 0) loop.unwatch(socketWatch, fd_.get());
  if (pidfdWatch != 0) loop.unwatch(pidfdWatch, peer_.pidfd.get());
  {
    std::lock_guard lock(writeMutex_);
    writeBroken_ = true;
    if (writeWatch_ != 0) loop.unwatch(std::exchange(writeWatch_, 0), writeFd_.get());
    writeFd_.reset();
    std::string().swap(unsent_);
  }
  FrameClock::instance().stopAll(this);
  frames_ = wire::FrameBuffer();
  // The listener may take another connection from this peer now.
  admission.reset();
  const std::string& why = failure_.empty() ? reason : failure_;
  if (side_ == Side::server && peerMisbehaved(why)) {
    static const oslog::Log log = oslog::os_log_create("com.kavrel.platform.xpc", "connection");
    os_log_error(log, "%{public}s: dropped peer pid %d uid %u: %{public}s", serviceName_,
                 static_cast<int>(peer_.pid), static_cast<unsigned>(peer_.uid), why);
  }
  for (auto& [id, call] : pending) {
    if (call.onError && *call.onError) (*call.onError)(invalidError(serviceName_, why));
  }
  pending.clear();
  if (handler) handler();
  // Handler first, then the exported object: the object may hold this connection, and
  // dropping it here is what ends that cycle.
  handler = nullptr;
  exported.reset();
}

// --- serving side -------------------------------------------------------------------------

bool Connection::handleCall(wire::Frame& frame) {
  std::shared_ptr<ExportedObject> exported;
  const OperationDeclaration* operation = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return true;  // dropped; the turn ends at the next read
    if (exportedInterface_) operation = exportedInterface_->declaration().find(frame.selector);
    exported = exported_;
  }
  if (operation == nullptr || !exported ||
      !wire::matchesArguments(frame.values, operation->arguments)) {
    return false;
  }
  return exported->dispatch(operation->selector, frame.values,
                            ReplySender(weak_from_this(), frame.callId, *operation));
}

void Connection::reply(std::uint64_t callId, const OperationDeclaration& operation,
                       std::vector<wire::Value> values) {
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;  // the caller is gone; a late reply goes nowhere
  }
  std::string bytes;
  if (!wire::matches(values, operation.reply) ||
      !wire::encode(wire::Frame{wire::Kind::Reply, callId, {}, std::move(values)}, bytes) ||
      !write(bytes)) {
    invalidate();
  }
}

struct ReplySender::State {
  State(std::weak_ptr<Connection> c, std::uint64_t id, const OperationDeclaration& op)
      : connection(std::move(c)), callId(id), operation(&op) {}

  std::weak_ptr<Connection> connection;
  std::uint64_t callId;
  const OperationDeclaration* operation;
  std::atomic<bool> sent{false};
};

ReplySender::ReplySender(std::weak_ptr<Connection> connection, std::uint64_t callId,
                         const OperationDeclaration& operation)
    : state_(std::make_shared<State>(std::move(connection), callId, operation)) {}

void ReplySender::send(std::vector<wire::Value> values) const {
  if (state_->sent.exchange(true)) return;  // a reply is sent once; later ones are dropped
  if (auto connection = state_->connection.lock()) {
    connection->reply(state_->callId, *state_->operation, std::move(values));
  }
}

// --- client side --------------------------------------------------------------------------

void RemoteCalls::send(const OperationDeclaration& operation, std::vector<wire::Value> arguments,
                       std::function<void(std::vector<wire::Value>&)> onReply) const {
  connection_->call(operation, std::move(arguments), std::move(onReply), onError_);
}

void Connection::call(const OperationDeclaration& operation, std::vector<wire::Value> arguments,
                      std::function<void(std::vector<wire::Value>&)> onReply,
                      const std::shared_ptr<const ErrorHandler>& onError) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_ || !fd_) {
      reportLater(onError,
                  invalidError(serviceName_,
                               failure_.empty() ? "the connection was invalidated" : failure_));
      return;
    }
    id = nextCallId_++;
    pending_.emplace(id, Pending{&operation, std::move(onReply), onError});
  }
  std::string bytes;
  if (!wire::encode(
          wire::Frame{wire::Kind::Call, id, std::string(operation.selector), std::move(arguments)},
          bytes)) {
    bool wasPending;
    {
      std::lock_guard lock(mutex_);
      wasPending = pending_.erase(id) == 1;
    }
    if (wasPending) reportLater(onError, invalidError(serviceName_, "the call is too large"));
    return;
  }
  // A failed write breaks the stream; the reading thread then fails this call with the rest.
  if (!write(bytes)) breakStream();
}

bool Connection::handleReply(wire::Frame& frame) {
  Pending call;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return true;  // dropped; the loop ends at its next turn
    auto found = pending_.find(frame.callId);
    if (found == pending_.end()) return false;  // never asked, or answered twice
    call = std::move(found->second);
    pending_.erase(found);
  }
  if (!wire::matches(frame.values, call.operation->reply)) {
    if (call.onError && *call.onError) {
      (*call.onError)(Error{ErrorCode::replyInvalid,
                            "The reply to " + std::string(call.operation->selector) +
                                " from service named " + serviceName_ + " was invalid."});
    }
    return false;
  }
  call.onReply(frame.values);
  return true;
}

bool Connection::write(const std::string& bytes) {
  std::lock_guard lock(writeMutex_);
  if (writeBroken_) return false;
  if (!unsent_.empty()) {
    // Behind frames still waiting; a peer that reads nothing cannot make this grow unbounded.
    if (unsent_.size() + bytes.size() > kMaxUnsentBytes) return false;
    unsent_ += bytes;
    return true;
  }
  const ssize_t sent = detail::sendSome(fd_.get(), bytes);
  if (sent == static_cast<ssize_t>(bytes.size())) return true;
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  unsent_.assign(bytes, sent > 0 ? static_cast<std::size_t>(sent) : 0);
  // A service that is slow to read is no attack on its client; a client that never reads is.
  if (side_ == Side::server)
    FrameClock::instance().start(shared_from_this(), FrameClock::Kind::unread);
  detail::EventLoop& loop = detail::EventLoop::instance();
  if (writeWatch_ != 0) return loop.rearm(writeWatch_, writeFd_.get(), EPOLLOUT);
  writeFd_.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!writeFd_) return false;
  writeWatch_ = loop.watch(writeFd_.get(), EPOLLOUT, [weak = weak_from_this()](std::uint32_t) {
    if (const auto self = weak.lock()) self->onWritable();
  });
  return writeWatch_ != 0;
}

void Connection::onWritable() {
  bool broken = false;
  {
    std::lock_guard lock(writeMutex_);
    if (writeBroken_) return;
    while (!unsent_.empty()) {
      const ssize_t sent = detail::sendSome(fd_.get(), unsent_);
      if (sent < 0) {
        broken = errno != EAGAIN && errno != EWOULDBLOCK;
        break;
      }
      unsent_.erase(0, static_cast<std::size_t>(sent));
    }
    detail::EventLoop& loop = detail::EventLoop::instance();
    if (broken) {
      writeBroken_ = true;
    } else if (!unsent_.empty()) {
      (void)loop.rearm(writeWatch_, writeFd_.get(), EPOLLOUT);
    } else {
      // All out: the second descriptor goes, an idle connection keeps only its socket.
      loop.unwatch(std::exchange(writeWatch_, 0), writeFd_.get());
      writeFd_.reset();
      std::string().swap(unsent_);
      FrameClock::instance().stop(this, FrameClock::Kind::unread);
    }
  }
  if (broken) breakStream();  // the reading side sees the end and tears down
}

}  // namespace kavrel::xpc
