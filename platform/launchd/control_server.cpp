/*
 * Serves one request per connection over a listening socket driven by the event loop. An accepted
 * connection is stored under a fresh id with a deadline, its first message is decoded and handed
 * to the handler, and the reply closes it. Callbacks and late replies carry the id, not a
 * reference, so one whose client has gone finds nothing and is ignored. Timeouts take effect only
 * when the owner calls runDeadlines.
 */
#include "platform/launchd/control_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "platform/posix/io.h"
#include "platform/posix/listening_socket.h"

namespace kavrel::launchd {

ControlServer::ControlServer(EventLoop& loop, Now now, Handler handler)
    : loop_(loop), now_(std::move(now)), handler_(std::move(handler)) {}

ControlServer::~ControlServer() {
  for (auto& [id, client] : clients_) loop_.unwatch(client.watch);
  if (watch_ != 0) loop_.unwatch(watch_);
  // socket_ is set only if listen got the socket, so a server refused because the path is in use
  // leaves the other server's file alone.
  if (socket_) ::unlink(path_.c_str());
}

bool ControlServer::listen(const std::string& path) {
  // Only launchd accepts on it, so it may be non-blocking.
  socket_ = posix::listenOn(path, SOCK_SEQPACKET | SOCK_NONBLOCK);
  if (!socket_) return false;
  path_ = path;
  watch_ = loop_.watch(socket_.get(), [this] { accept(); });
  return watch_ != 0;
}

void ControlServer::accept() {
  for (;;) {
    posix::UniqueFd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // Any failure ends the round, including the EAGAIN that means the backlog is empty.
    if (!fd) return;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // At the limit the connection is still accepted, and continue closes it through fd's
    // destructor, so the 65th caller sees an end of file instead of waiting in the backlog.
    if (clients_.size() >= kMaxClients ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
      continue;
    }
    const ClientId id = nextId_++;
    const std::uint64_t watch = loop_.watch(fd.get(), [this, id] { read(id); });
    if (watch == 0) continue;
    clients_[id] = Client{std::move(fd), watch, credentials.uid, now_() + kClientTimeout, false};
  }
}

void ControlServer::drop(ClientId id) {
  auto client = clients_.find(id);
  if (client == clients_.end()) return;
  loop_.unwatch(client->second.watch);
  clients_.erase(client);
}

void ControlServer::reply(ClientId id, const Reply& reply) {
  auto client = clients_.find(id);
  if (client == clients_.end()) return;
  std::string message = encodeReply(reply);
  if (message.size() > kMaxReplySize) {
    message = encodeReply(Reply{1, "", "launchd: reply too large\n"});
  }
  (void)::send(client->second.fd.get(), message.data(), message.size(),
               MSG_NOSIGNAL | MSG_DONTWAIT);
  drop(id);
}

void ControlServer::read(ClientId id) {
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  if (client.waiting) {
    // One request per connection: a caller that hangs up or sends more while waiting
    // is dropped; what it asked for goes on.
    drop(id);
    return;
  }
  // The extra byte lets a message over the limit show as too long; cut at exactly 8192 bytes it
  // could pass for a valid one.
  std::string buffer(kMaxRequestSize + 1, '\0');
  std::vector<posix::UniqueFd> fds;
  const posix::NamedReceive received = posix::receiveNamed(
      client.fd.get(), std::as_writable_bytes(std::span(buffer)), MSG_DONTWAIT, &fds);
  // Nothing to read after all, so the client stays. Any other error, or a size of 0, ends it.
  if (received.size < 0 && errno == EAGAIN) return;
  if (received.size <= 0) {
    drop(id);
    return;
  }
  std::optional<Request> request;
  if (!received.truncated && fds.size() <= 1) {
    request =
        decodeRequest(std::string_view(buffer.data(), static_cast<std::size_t>(received.size)));
  }
  if (!request) {
    reply(id, Reply{64, "", "launchd: malformed request\n"});
    return;
  }
  handler_(id, client.uid, *request, fds.empty() ? -1 : fds.front().get());
  // A handler that replied at once has erased the client, which leaves the reference above
  // dangling, so it is looked up again by id.
  auto unanswered = clients_.find(id);
  if (unanswered != clients_.end()) unanswered->second.waiting = true;
}

Clock::time_point ControlServer::nextDeadline() const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [id, client] : clients_) {
    if (!client.waiting) next = std::min(next, client.deadline);
  }
  return next;
}

void ControlServer::runDeadlines() {
  const Clock::time_point now = now_();
  // Collected first, because drop erases from the map this loop walks.
  std::vector<ClientId> expired;
  for (const auto& [id, client] : clients_) {
    if (!client.waiting && client.deadline <= now) expired.push_back(id);
  }
  for (ClientId id : expired) drop(id);
}

}  // namespace kavrel::launchd
