#include "platform/xpc/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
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
  (void)detail::EventLoop::instance().post([onError, error = std::move(error)] {
    const detail::EventLoop::Busy busy;
    (*onError)(error);
  });
}

// Reads and frames per turn of a connection, so that a peer that streams cannot keep its
// thread from the other connections it serves.
constexpr std::size_t kReadsPerTurn = 4;
constexpr std::size_t kFramesPerTurn = 16;
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;
// Frames waiting for a peer that does not read them: one largest frame's worth; past this,
// or when they have waited kFrameTimeLimit, the connection ends.
constexpr std::size_t kMaxUnsentBytes = wire::kMaxFrameBody + wire::kLengthPrefix;

}  // namespace

// --- creation -----------------------------------------------------------------------------

namespace {
thread_local const Connection* blockingCaller = nullptr;
}  // namespace

const Connection* Connection::markBlockingCaller(const Connection* connection) {
  return std::exchange(blockingCaller, connection);
}

Connection::Connection(Side side, std::string serviceName, posix::UniqueFd fd, Peer peer,
                       std::string failure)
    : side_(side),
      serviceName_(std::move(serviceName)),
      peer_(std::move(peer)),
      failure_(std::move(failure)),
      state_(side == Side::server ? State::checking : State::suspended),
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
    // The socket itself blocks: every read and write of the runtime's says it does not wait.
    if (!fd) {
      failure = "no service is registered under that name (" + error.message() + ")";
    } else {
      const detail::PeerCredentials credentials = detail::peerCredentials(fd.get());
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
  connection->admission_ = std::move(admission);
  return connection;
}

Connection::~Connection() {
  detail::EventLoop::instance().cancel(frameTimer_);
  detail::EventLoop::instance().cancel(unreadTimer_);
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
  if (state_ == State::ended) return;  // released right away, outside the lock
  std::swap(exported_, object);
  lock.unlock();
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
  std::unique_lock lock(mutex_);
  if (state_ == State::ended) return;
  std::swap(invalidationHandler_, handler);
  lock.unlock();
}

bool Connection::remoteInterfaceIs(const InterfaceDeclaration& declaration) const {
  std::lock_guard lock(mutex_);
  return remoteInterface_ && &remoteInterface_->declaration() == &declaration;
}

// --- life ---------------------------------------------------------------------------------

void Connection::moveTo(State next) {
  const bool allowed = [&] {
    switch (next) {
      case State::checking:
        return false;
      case State::suspended:
        return state_ == State::checking;
      case State::watched:
        return state_ == State::suspended || state_ == State::reading;
      case State::reading:
        return state_ == State::watched;
      case State::ended:
        return state_ != State::ended;
    }
    return false;
  }();
  // A step the lifecycle does not have is a fault of the runtime itself: going on could
  // tear a connection down twice or never.
  if (!allowed) std::abort();
  state_ = next;
}

void Connection::resume() {
  std::unique_lock lock(mutex_);
  if (resumed_ || invalidated_) return;
  resumed_ = true;
  if (state_ == State::checking) return;  // starts once the delegate has accepted
  if (!fd_) {
    lock.unlock();
    invalidate();
    return;
  }
  lock.unlock();
  startWatching();
}

void Connection::checked(bool accepted) {
  std::unique_lock lock(mutex_);
  moveTo(State::suspended);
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
  // The thread that accepted it, whose set it joins, reads the first calls itself: they are
  // usually there already, and waiting for the loop to report them would cost a turn.
  startWatching();
  onSocketReady();
}

void Connection::startWatching() {
  detail::EventLoop& loop = detail::EventLoop::instance();
  {
    // Held while watching starts, so a loop thread that gets the first event at once
    // waits here until the tokens are in place.
    std::lock_guard lock(mutex_);
    if (invalidated_ || state_ != State::suspended) return;
    // A client's replies are read by its blocked callers until a call needs the loop.
    quiet_ = side_ == Side::client && pending_.empty();
    socketWatch_ =
        loop.watch(fd_.get(), quiet_ ? 0u : std::uint32_t{EPOLLIN},
                   quiet_ ? detail::EventLoop::Arming::oneShot : detail::EventLoop::Arming::level,
                   socketCallback());
    if (socketWatch_ != 0) home_ = detail::EventLoop::shardOf(socketWatch_);
    if (socketWatch_ != 0 && peer_.pidfd) {
      pidfdWatch_ = loop.watch(peer_.pidfd.get(), EPOLLIN, detail::EventLoop::Arming::oneShot,
                               pidfdCallback(), home_);
    }
    if (socketWatch_ != 0) {
      moveTo(State::watched);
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
  const State state = state_;
  // Nothing left that must run on a runtime thread (no handler, no call waiting, no
  // exported object) and no thread reading: ended here, without a turn of the loop.
  const bool quiet =
      state == State::watched && !invalidationHandler_ && pending_.empty() && !exported_;
  if (quiet) moveTo(State::reading);  // a loop thread that comes now leaves it to this one
  lock.unlock();
  if (quiet) {
    // Out of the loop before the socket is shut down, so that no thread wakes for it.
    tearDown("the connection was invalidated");
    breakStream();
    return;
  }
  if (state == State::watched || state == State::reading) {
    breakStream();  // the loop sees the end and tears down
    return;
  }
  if (state == State::checking || state == State::ended) return;  // torn down by its holder
  auto self = shared_from_this();
  if (!detail::EventLoop::instance().post(
          [self] { self->tearDown("the connection was invalidated"); })) {
    tearDown("the connection was invalidated");
  }
}

void Connection::end(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    endReason_ = reason;
  }
  invalidate();
}

void Connection::onFrameLate(std::uint64_t frame) {
  {
    std::lock_guard lock(mutex_);
    // Finished, or another frame started, since the clock was set.
    if (invalidated_ || frameTimer_ == 0 || lateFrame_ != frame) return;
    if (state_ == State::reading) {
      // Inside a read just now: asked again shortly, if the frame is still unfinished then.
      frameTimer_ = runFrameClock(frame, std::chrono::milliseconds(250));
      return;
    }
    endReason_ = "the peer took too long to send a frame";
  }
  invalidate();
}

detail::EventLoop::Timer Connection::runFrameClock(std::uint64_t frame,
                                                   std::chrono::milliseconds after) {
  return detail::EventLoop::instance().runAt(
      detail::EventLoop::Clock::now() + after,
      [weak = weak_from_this(), frame] {
        if (const auto self = weak.lock()) self->onFrameLate(frame);
      },
      home_);
}

void Connection::breakStream() {
  if (fd_) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

detail::EventLoop::Ready Connection::socketCallback() {
  return [weak = weak_from_this()](std::uint32_t events) {
    if (const auto self = weak.lock()) self->onSocketEvent(events);
  };
}

detail::EventLoop::Ready Connection::pidfdCallback() {
  // The connection belongs to the process that opened it, whoever else holds the socket.
  return [weak = weak_from_this()](std::uint32_t) {
    if (const auto self = weak.lock()) self->end("the peer's process ended");
  };
}

void Connection::onSocketEvent(std::uint32_t events) {
  const bool hangUp = (events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0;
  if (side_ == Side::server && !hangUp && moveAway()) return;
  // A served connection's end waits for the other events of the turn: a connection its
  // client opened next is answered first, and the end is torn down while it reads.
  if (side_ == Side::server && hangUp && detail::EventLoop::instance().later(turnLater())) return;
  onSocketReady();
}

std::function<void()> Connection::turnLater() {
  return [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->onSocketReady();
  };
}

bool Connection::moveAway() {
  detail::EventLoop& loop = detail::EventLoop::instance();
  detail::EventLoop::Shard* const to = loop.awayFromAccepting(home_);
  if (to == nullptr) return false;
  std::lock_guard lock(mutex_);
  if (invalidated_ || state_ != State::watched) return false;
  // Watched there before it goes from here: what is waiting is reported there at once, and
  // read once this thread has let go of the lock.
  const detail::EventLoop::Token socket =
      loop.watch(fd_.get(), EPOLLIN, detail::EventLoop::Arming::level, socketCallback(), to);
  if (socket == 0) return false;
  if (pidfdWatch_ != 0) {
    const detail::EventLoop::Token pidfd = loop.watch(
        peer_.pidfd.get(), EPOLLIN, detail::EventLoop::Arming::oneShot, pidfdCallback(), to);
    if (pidfd == 0) {
      loop.unwatch(socket, fd_.get());
      return false;
    }
    loop.unwatch(std::exchange(pidfdWatch_, pidfd), peer_.pidfd.get());
  }
  loop.unwatch(std::exchange(socketWatch_, socket), fd_.get());
  home_ = to;
  return true;
}

void Connection::onSocketReady() {
  const auto why = [this] {  // with mutex_ held
    return endReason_.empty() ? std::string("the connection was invalidated") : endReason_;
  };
  Turn turn;
  {
    std::lock_guard lock(mutex_);
    // Another thread reads already (the one that accepted it, a blocked caller, or one
    // woken by a hang-up); it arms the socket again when it is done, so nothing is missed.
    if (state_ != State::watched) {
      missed_ = true;
      return;
    }
    moveTo(State::reading);
    if (invalidated_) turn = {true, why()};
  }
  if (!turn.ended) turn = readTurn();
  if (!turn.ended) timeArrivingFrame();
  const bool more = turn.more;
  if (!finishTurn(std::move(turn), false) || !more) return;
  // Frames are left: their turn comes after the other descriptors this thread serves.
  const std::function<void()> again = turnLater();
  detail::EventLoop& loop = detail::EventLoop::instance();
  if (!loop.later(again)) (void)loop.post(again);
}

bool Connection::finishTurn(Turn turn, bool quieted) {
  {
    std::lock_guard lock(mutex_);
    if (turn.ended) {
      invalidated_ = true;
    } else if (invalidated_) {
      // Invalidated while this thread read (often by a reply handler): end it now rather
      // than wait for the loop to report the shut-down socket.
      turn = {true,
              endReason_.empty() ? std::string("the connection was invalidated") : endReason_};
    } else {
      // Under the lock: the socket stays watched (no thread tears it down) until this thread
      // has given it back. A quiet socket whose one report came, to this thread or to its
      // loop thread while this one read, is armed again, so that the rest is not missed.
      if (missed_ || !quieted) armQuietSocket();
      missed_ = false;
      moveTo(State::watched);
      return true;
    }
  }
  breakStream();
  // A waiting caller does not run the invalidation handler and the errors of other calls:
  // they run on a runtime thread, as ever.
  auto self = shared_from_this();
  if (!quieted || !detail::EventLoop::instance().post(
                      [self, reason = turn.reason] { self->tearDown(reason); })) {
    tearDown(turn.reason);
  }
  return false;
}

void Connection::readOnCallingThread(std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool()>& answered) {
  detail::EventLoop& loop = detail::EventLoop::instance();
  while (!answered()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    {
      std::lock_guard lock(mutex_);
      // A loop thread reads just now, or the connection ends: the answer comes from there.
      if (state_ != State::watched || invalidated_) break;
      // Quiet in the loop while this thread waits on the socket: its loop thread does not
      // wake for the reply, and one woken by a hang-up leaves it to this one.
      if (!quiet_) {
        (void)loop.rearm(socketWatch_, fd_.get(), 0, detail::EventLoop::Arming::oneShot);
        quiet_ = true;
      }
      moveTo(State::reading);
    }
    // At most a quarter second at a time, so the frame clock and the loop get their turn;
    // not at all while complete frames wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd readable{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (!frames_.holdsCompleteFrame()) {
      (void)::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 250)));
    }
    Turn turn = readTurn();
    if (!turn.ended) timeArrivingFrame();
    if (!finishTurn(std::move(turn), true)) return;
  }
  // Calls still waiting (this one given up, or another thread's) are the loop's to read
  // now. The socket stays quiet otherwise, for the next blocked caller.
  std::lock_guard lock(mutex_);
  if (state_ == State::watched && !pending_.empty()) armQuietSocket();
}

void Connection::armQuietSocket() {
  if (!quiet_) return;
  (void)detail::EventLoop::instance().rearm(socketWatch_, fd_.get(), EPOLLIN,
                                            detail::EventLoop::Arming::level);
  quiet_ = false;
}

Connection::Turn Connection::readTurn() {
  wire::Frame frame;
  for (std::size_t reads = 0, frames = 0;;) {
    if (frames == kFramesPerTurn) return {false, {}, true};  // the others' turn first
    const wire::FrameBuffer::Status status = frames_.next(frame);
    if (status == wire::FrameBuffer::Status::malformed) {
      return {true, "the peer sent a malformed frame"};
    }
    if (status == wire::FrameBuffer::Status::frame) {
      ++frames;
      const bool fine = frame.kind == wire::Kind::Call
                            ? side_ == Side::server && handleCall(frame)
                            : side_ == Side::client && handleReply(frame);
      if (!fine) return {true, "the peer sent a frame that does not fit the interface"};
      continue;
    }
    if (reads++ == kReadsPerTurn) return {};  // a turn for the others; the loop comes back
    std::array<std::byte, kReadChunk> chunk;
    detail::Sender sender;
    const ssize_t received = side_ == Side::server ? detail::receiveSome(fd_.get(), chunk, sender)
                                                   : detail::receiveArrived(fd_.get(), chunk);
    if (received > 0 && side_ == Side::server && !sentByPeer(sender)) {
      // Whoever else holds the socket (a child that inherited it, a process it was passed
      // to) speaks with another process's voice: what was checked is the peer.
      return {true, "a process other than the peer sent on the connection"};
    }
    if (received > 0) {
      frames_.append(std::span(chunk.data(), static_cast<std::size_t>(received)));
      // A short read took all there was; what comes next wakes the loop again.
      if (static_cast<std::size_t>(received) < chunk.size()) reads = kReadsPerTurn;
      continue;
    }
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    std::lock_guard lock(mutex_);
    // An end we caused ourselves (invalidate shuts the socket down) is no peer's doing.
    if (invalidated_) {
      return {true,
              endReason_.empty() ? std::string("the connection was invalidated") : endReason_};
    }
    return {true, frames_.holdsPartialFrame() ? "the peer sent a truncated frame"
                                              : "the peer closed the connection"};
  }
}

void Connection::timeArrivingFrame() {
  detail::EventLoop& loop = detail::EventLoop::instance();
  std::lock_guard lock(mutex_);
  if (!frames_.holdsPartialFrame()) {
    loop.cancel(std::exchange(frameTimer_, 0));
    return;
  }
  if (frameTimer_ != 0 && lateFrame_ == frames_.framesTaken()) return;  // the same frame
  loop.cancel(frameTimer_);
  lateFrame_ = frames_.framesTaken();
  frameTimer_ = runFrameClock(lateFrame_, kFrameTimeLimit);
}

bool Connection::sentByPeer(const detail::Sender& sender) const {
  // A peer the kernel could not name cannot be told from anyone else. The pid alone names
  // the writer: the kernel records its real user id, the peer its effective one, which differ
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
  detail::EventLoop::Timer frameTimer;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::ended) return;
    moveTo(State::ended);
    invalidated_ = true;
    invalidationReason_ = failure_.empty() ? reason : failure_;
    pending.swap(pending_);
    handler.swap(invalidationHandler_);
    exported.swap(exported_);
    admission.swap(admission_);
    self.swap(self_);
    socketWatch = std::exchange(socketWatch_, 0);
    pidfdWatch = std::exchange(pidfdWatch_, 0);
    frameTimer = std::exchange(frameTimer_, 0);
  }
  detail::EventLoop& loop = detail::EventLoop::instance();
  if (socketWatch != 0) loop.unwatch(socketWatch, fd_.get());
  if (pidfdWatch != 0) loop.unwatch(pidfdWatch, peer_.pidfd.get());
  loop.cancel(frameTimer);
  {
    std::lock_guard lock(writeMutex_);
    writeBroken_ = true;
    if (writeWatch_ != 0) loop.unwatch(std::exchange(writeWatch_, 0), writeFd_.get());
    writeFd_.reset();
    std::string().swap(unsent_);
    loop.cancel(std::exchange(unreadTimer_, 0));
  }
  frames_ = wire::FrameBuffer();
  // The listener may take another connection from this peer now.
  admission.reset();
  const std::string& why = failure_.empty() ? reason : failure_;
  if (side_ == Side::server && peerMisbehaved(why)) {
    static const oslog::Log log = oslog::os_log_create("com.kavrel.platform.xpc", "connection");
    os_log_error(log, "%{public}s: dropped peer pid %d uid %u: %{public}s", serviceName_,
                 static_cast<int>(peer_.pid), static_cast<unsigned>(peer_.uid), why);
  }
  {
    std::optional<detail::EventLoop::Busy> busy;
    if (!pending.empty() || handler) busy.emplace();
    for (auto& [id, call] : pending) {
      if (call.onError && *call.onError) (*call.onError)(invalidError(serviceName_, why));
    }
    pending.clear();
    if (handler) handler();
  }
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
  const detail::EventLoop::Busy busy;
  return exported->dispatch(operation->selector, frame.values,
                            ReplySender(weak_from_this(), frame.callId, *operation));
}

void Connection::reply(std::uint64_t callId, const OperationDeclaration& operation,
                       std::vector<wire::Value> values) {
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;  // the caller is gone; a late reply goes nowhere
  }
  detail::EventLoop::Busy::endHere();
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
    // A reply no blocked caller reads is the loop's to read. While a thread reads, it arms
    // the socket when it gives it back (a blocked caller: when it leaves, with this call
    // still waiting); before the connection is watched, watching arms it.
    if (state_ == State::watched && blockingCaller != this) armQuietSocket();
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
  const detail::EventLoop::Busy busy;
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
  if (side_ == Side::server && unreadTimer_ == 0) {
    unreadTimer_ = detail::EventLoop::instance().runAt(
        detail::EventLoop::Clock::now() + kFrameTimeLimit,
        [weak = weak_from_this()] {
          if (const auto self = weak.lock()) self->end("the peer did not read what was sent to it");
        },
        home_);
  }
  detail::EventLoop& loop = detail::EventLoop::instance();
  if (writeWatch_ != 0) {
    return loop.rearm(writeWatch_, writeFd_.get(), EPOLLOUT, detail::EventLoop::Arming::oneShot);
  }
  writeFd_.reset(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!writeFd_) return false;
  writeWatch_ = loop.watch(
      writeFd_.get(), EPOLLOUT, detail::EventLoop::Arming::oneShot,
      [weak = weak_from_this()](std::uint32_t) {
        if (const auto self = weak.lock()) self->onWritable();
      },
      home_);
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
      (void)loop.rearm(writeWatch_, writeFd_.get(), EPOLLOUT, detail::EventLoop::Arming::oneShot);
    } else {
      // All out: the second descriptor goes, an idle connection keeps only its socket.
      loop.unwatch(std::exchange(writeWatch_, 0), writeFd_.get());
      writeFd_.reset();
      std::string().swap(unsent_);
      loop.cancel(std::exchange(unreadTimer_, 0));
    }
  }
  if (broken) breakStream();  // the reading side sees the end and tears down
}

}  // namespace kavrel::xpc
