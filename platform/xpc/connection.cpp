#include "platform/xpc/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "platform/xpc/runtime_threads.h"
#include "platform/xpc/socket_io.h"

namespace kavrel::xpc {
namespace {

// A name becomes one file name in the service folder, so it may not climb out of it.
bool isValidServiceName(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name.front() != '.' &&
         std::ranges::all_of(name, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
         });
}

Error invalidError(const std::string& service, const std::string& reason) {
  return {ErrorCode::connectionInvalid,
          "The connection to service named " + service + " was invalidated: " + reason + "."};
}

void reportLater(const std::shared_ptr<const Connection::ErrorHandler>& onError, Error error) {
  if (!onError || !*onError) return;
  (void)detail::runOnRuntimeThread([onError, error = std::move(error)] { (*onError)(error); });
}

}  // namespace

// --- creation -----------------------------------------------------------------------------

Connection::Connection(Side side, std::string serviceName, posix::UniqueFd fd, Peer peer,
                       std::string failure)
    : side_(side),
      serviceName_(std::move(serviceName)),
      peer_(std::move(peer)),
      failure_(std::move(failure)),
      reading_(side == Side::server),
      fd_(std::move(fd)) {}

std::shared_ptr<Connection> Connection::create(std::string_view machServiceName,
                                               const ConnectionOptions& options) {
  std::string name(machServiceName);
  std::string failure;
  posix::UniqueFd fd;
  Peer peer;
  if (!isValidServiceName(name)) {
    failure = "the service name is not valid";
  } else if (!options.privileged) {
    failure = "no such service in the user domain";
  } else {
    std::error_code error;
    fd = detail::connectTo(options.systemServiceFolder / name, error);
    if (!fd) {
      failure = "no service is registered under that name (" + error.message() + ")";
    } else {
      const detail::PeerCredentials credentials = detail::peerCredentials(fd.get(), false);
      peer = {credentials.pid, credentials.uid, {}};
    }
  }
  return std::shared_ptr<Connection>(new Connection(Side::client, std::move(name), std::move(fd),
                                                    std::move(peer), std::move(failure)));
}

std::shared_ptr<Connection> Connection::serving(std::string serviceName, posix::UniqueFd fd) {
  detail::PeerCredentials credentials = detail::peerCredentials(fd.get(), true);
  return std::shared_ptr<Connection>(new Connection(
      Side::server, std::move(serviceName), std::move(fd),
      Peer{credentials.pid, credentials.uid, std::move(credentials.pidfd)}, std::string()));
}

Connection::~Connection() {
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

bool Connection::peerIsStillTheConnectedProcess() const {
  return peer_.pid > 0 && detail::pidfdIsRunning(peer_.pidfd.get());
}

// --- life ---------------------------------------------------------------------------------

void Connection::resume() {
  std::unique_lock lock(mutex_);
  if (resumed_ || invalidated_) return;
  resumed_ = true;
  if (side_ == Side::server) {
    stateChanged_.notify_all();
    return;
  }
  if (!fd_) {
    lock.unlock();
    invalidate();
    return;
  }
  reading_ = true;
  lock.unlock();
  if (!detail::runOnRuntimeThread([self = shared_from_this()] { self->readUntilEnd(); })) {
    // No thread to read on: end it here rather than leave calls waiting forever.
    breakStream();
    tearDown("no runtime thread is available");
  }
}

void Connection::invalidate() {
  std::unique_lock lock(mutex_);
  if (invalidated_) return;
  invalidated_ = true;
  stateChanged_.notify_all();
  const bool reading = reading_;
  lock.unlock();
  if (reading) {
    breakStream();  // the reading thread wakes up and tears down
    return;
  }
  auto self = shared_from_this();
  if (!detail::runOnRuntimeThread([self] { self->tearDown("the connection was invalidated"); })) {
    tearDown("the connection was invalidated");
  }
}

void Connection::breakStream() {
  if (fd_) (void)::shutdown(fd_.get(), SHUT_RDWR);
}

void Connection::serveAccepted(bool accepted) {
  if (!accepted) {
    // Refused: nothing has been read and nothing will be.
    {
      std::lock_guard lock(mutex_);
      invalidated_ = true;
    }
    breakStream();
    tearDown("the service refused the connection");
    return;
  }
  {
    std::unique_lock lock(mutex_);
    stateChanged_.wait(lock, [&] { return resumed_ || invalidated_; });
  }
  readUntilEnd();
}

void Connection::readUntilEnd() {
  std::string reason = "the connection was invalidated";
  wire::FrameBuffer buffer;
  wire::Frame frame;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (invalidated_) break;
    }
    const wire::FrameBuffer::Status status = buffer.next(frame);
    if (status == wire::FrameBuffer::Status::malformed) {
      reason = "the peer sent a malformed frame";
      break;
    }
    if (status == wire::FrameBuffer::Status::frame) {
      const bool fine = frame.kind == wire::Kind::Call
                            ? side_ == Side::server && handleCall(frame)
                            : side_ == Side::client && handleReply(frame);
      if (!fine) {
        reason = "the peer sent a frame that does not fit the interface";
        break;
      }
      continue;
    }
    const ssize_t received = detail::receiveSome(fd_.get(), buffer.space());
    if (received <= 0) {
      std::lock_guard lock(mutex_);
      // An end we caused ourselves (invalidate shuts the socket down) is no peer's doing.
      if (!invalidated_) {
        reason = buffer.holdsPartialFrame() ? "the peer sent a truncated frame"
                                            : "the peer closed the connection";
      }
      break;
    }
    buffer.commit(static_cast<std::size_t>(received));
  }
  {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
  }
  breakStream();
  tearDown(reason);
}

void Connection::tearDown(const std::string& reason) {
  std::map<std::uint64_t, Pending> pending;
  std::function<void()> handler;
  std::shared_ptr<ExportedObject> exported;
  {
    std::lock_guard lock(mutex_);
    if (tornDown_) return;
    tornDown_ = true;
    invalidated_ = true;
    pending.swap(pending_);
    handler.swap(invalidationHandler_);
    exported.swap(exported_);
  }
  const std::string& why = failure_.empty() ? reason : failure_;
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
  return detail::sendAll(fd_.get(), bytes);
}

}  // namespace kavrel::xpc
