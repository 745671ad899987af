#pragma once

// A connection between a client and a service, in the manner of NSXPCConnection. A client
// creates one for a service name; a listener hands the serving side of each new
// connection to its delegate. Handlers, replies and exported objects run on runtime
// threads; the calls of one connection are delivered one after another, in order.
// Exporting an object or asking for a proxy of a declaration class P needs P's glue
// (ProtocolGlue<P>, which the product provides beside P) in scope.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/launchd/mach_service_name.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/event_loop.h"
#include "platform/xpc/glue.h"
#include "platform/xpc/interface.h"

namespace kavrel::xpc {
namespace detail {
struct Sender;
struct CallingThread;
}  // namespace detail

// A frame whose first byte has arrived must be complete within this, or its connection ends;
// on the serving side, replies may wait this long for a client that does not read them.
inline constexpr std::chrono::seconds kFrameTimeLimit{3};

struct ConnectionOptions {
  // Look the name up in the system domain. Without it the name is looked up in the calling
  // user's domain, which offers no services in this runtime: such a connection fails.
  bool privileged = false;
  std::filesystem::path systemServiceFolder{launchd::kSystemServiceDirectory};
};

enum class ErrorCode : int {
  connectionInterrupted = 4097,
  connectionInvalid = 4099,
  replyInvalid = 4101,
};

struct Error {
  ErrorCode code = ErrorCode::connectionInvalid;
  std::string description;
};

class Listener;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using ErrorHandler = std::function<void(const Error&)>;

  // Client side: a connection to the named service. Connecting happens here; when no
  // service has that name, the connection is already invalid and every call's error
  // handler runs at once.
  static std::shared_ptr<Connection> create(std::string_view machServiceName,
                                            const ConnectionOptions& options = {});

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Client side: the interface the remote object offers; proxies come from it.
  void setRemoteObjectInterface(Interface interface);
  // Serving side: the calls this connection accepts and the object that answers them. The
  // connection holds the object strongly until it is invalidated.
  void setExportedInterface(Interface interface);
  template <class T>
  void setExportedObject(std::shared_ptr<T> object) {
    using P = ProtocolOf<T>;
    static_assert(std::is_base_of_v<P, T>, "the object implements no declaration class");
    setExportedObjectErased(std::make_shared<typename ProtocolGlue<P>::Exported>(
        std::shared_ptr<P>(std::move(object))));
  }
  // Runs once, on a runtime thread, when the connection ends for any reason (peer closed or
  // died, bad frame, refused, invalidated by either side); then the runtime drops the
  // exported object and every handler.
  void setInvalidationHandler(std::function<void()> handler);

  // Starts delivering calls (serving side) and replies (client side).
  void resume();
  // Ends the connection. Calls still waiting get their error handler; a reply that comes
  // later is dropped. Idempotent, from any thread, also from inside a handler.
  void invalidate();

  // A proxy for P, which must be the remote object interface; nullptr otherwise. Every
  // call through it ends in exactly one of its reply or the error handler, on a runtime
  // thread.
  template <class P>
  std::shared_ptr<P> remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    if (!remoteInterfaceIs(P::declaration)) return nullptr;
    return std::make_shared<typename ProtocolGlue<P>::Proxy>(
        RemoteCalls(shared_from_this(), std::make_shared<const ErrorHandler>(std::move(handler))));
  }

  // The peer as the kernel recorded it when it connected (SO_PEERCRED); -1 when unknown.
  pid_t processIdentifier() const { return peer_.pid; }
  uid_t effectiveUserIdentifier() const { return peer_.uid; }
  // A pidfd for the process that connected (serving side), owned by the connection; -1
  // when the kernel gave none.
  int peerPidfd() const { return peer_.pidfd.get(); }

  const std::string& serviceName() const { return serviceName_; }
  // Why the connection ended ("the peer sent a malformed frame", "the peer closed the
  // connection", …), from the moment its invalidation handler runs; empty before.
  std::string invalidationReason() const;

 private:
  friend class Listener;
  friend struct detail::CallingThread;
  friend class RemoteCalls;
  friend class ReplySender;
  enum class Side { client, server };
  struct Peer {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    posix::UniqueFd pidfd;
  };
  struct Pending {
    const OperationDeclaration* operation;
    std::function<void(std::vector<wire::Value>&)> onReply;
    std::shared_ptr<const ErrorHandler> onError;
  };

  Connection(Side side, std::string serviceName, posix::UniqueFd fd, Peer peer,
             std::string failure);
  // Serving side, for the listener: a connection whose delegate is still to be asked. The
  // admission is the listener's count of it, given back when the connection ends.
  static std::shared_ptr<Connection> serving(std::string serviceName, posix::UniqueFd fd, Peer peer,
                                             std::shared_ptr<void> admission);

  bool remoteInterfaceIs(const InterfaceDeclaration& declaration) const;
  void setExportedObjectErased(std::shared_ptr<ExportedObject> object);
  void call(const OperationDeclaration& operation, std::vector<wire::Value> arguments,
            std::function<void(std::vector<wire::Value>&)> onReply,
            const std::shared_ptr<const ErrorHandler>& onError);
  void reply(std::uint64_t callId, const OperationDeclaration& operation,
             std::vector<wire::Value> values);

  // Serving side: the delegate has answered; starts serving if accepted and resumed.
  void checked(bool accepted);
  // Puts the socket (and, serving side, the peer's pidfd) into the event loop, armed until
  // it ends: in the set of the calling runtime thread (a served connection stays on the
  // thread that accepted it), else of the next thread in turn that waits.
  void startWatching();
  // Event loop: the socket is readable or shut down. One thread at a time reads; this one
  // reads a turn and deals with what it came to.
  void onSocketReady();
  // The loop reports the socket: a served connection that speaks again after its first turn
  // leaves a thread that accepts (see moveAway), a hang-up is dealt with where it is.
  void onSocketEvent(std::uint32_t events);
  bool moveAway();
  // What the loop runs for the socket and for the peer's pidfd; they hold the connection
  // weakly, as the loop asks.
  detail::EventLoop::Ready socketCallback();
  detail::EventLoop::Ready pidfdCallback();
  // A turn of reading for the loop to run later, holding the connection weakly too.
  std::function<void()> turnLater();
  // What one turn of reading came to: frames dispatched, then more to come or the end.
  struct Turn {
    bool ended = false;
    std::string reason;  // when ended
    bool more = false;   // complete frames left for the next turn
  };
  Turn readTurn();
  // Ends a reader's turn: the socket goes back to the loop (armed again when `quieted`), or
  // the connection is torn down (on a runtime thread when `quieted`: the caller's thread
  // had it). False when it ended.
  bool finishTurn(Turn turn, bool quieted);
  // Client side, for callAndWait: reads on the calling thread until `answered()`, the
  // deadline, or another thread holds the socket or the connection ends (then the loop
  // gives the answer).
  void readOnCallingThread(std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& answered);
  // Under mutex_, the socket watched: a quiet socket is armed again for the loop to read.
  void armQuietSocket();
  // Starts, moves on or stops the clock of a frame still arriving, after a turn.
  void timeArrivingFrame();
  void onWritable();
  // Ends the connection for a reason of the runtime's own (the peer's process gone, replies
  // it does not read).
  void end(const std::string& reason);
  // The clock of frame number `frame`, still arriving, rang; and the setting of that clock.
  void onFrameLate(std::uint64_t frame);
  detail::EventLoop::Timer runFrameClock(std::uint64_t frame, std::chrono::milliseconds after);
  // Serving side: whether bytes received were written by the process that connected.
  bool sentByPeer(const detail::Sender& sender) const;
  bool handleCall(wire::Frame& frame);
  bool handleReply(wire::Frame& frame);
  bool write(const std::string& bytes);
  void breakStream();
  void tearDown(const std::string& reason);

  // Who holds the connection. checking -> suspended -> watched <-> reading, and any of them
  // -> ended; moveTo() refuses every other step.
  enum class State {
    checking,   // serving side: the delegate has not answered
    suspended,  // not in the event loop (not resumed yet, or refused)
    watched,    // in the event loop, whose thread will tear it down
    reading,    // one thread reads it: its loop thread, or a caller waiting for a reply
    ended,      // torn down
  };
  void moveTo(State next);  // with mutex_ held

  const Side side_;
  const std::string serviceName_;
  const Peer peer_;
  const std::string failure_;  // why a client connection could not be made

  mutable std::mutex mutex_;
  State state_;
  bool resumed_ = false;      // asked to resume (serving side: starts once accepted)
  bool invalidated_ = false;  // asked to end, by either side or the runtime
  std::string endReason_;     // set when the runtime itself ends the connection
  std::string invalidationReason_;
  std::optional<Interface> remoteInterface_;
  std::optional<Interface> exportedInterface_;
  std::shared_ptr<ExportedObject> exported_;
  std::function<void()> invalidationHandler_;
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t nextCallId_ = 1;
  std::shared_ptr<void> admission_;
  // While watched, the runtime keeps the connection alive: it lives until it ends.
  std::shared_ptr<Connection> self_;
  detail::EventLoop::Token socketWatch_ = 0;
  // Client side: the socket is quiet in its set (one-shot with no events: only a hang-up is
  // reported) while no call waits for a reply that a loop thread must read, so that a caller
  // blocked in callAndWait reads its reply with no epoll_ctl and no loop thread waking.
  bool quiet_ = false;
  // The loop reported the socket while another thread read it; a one-shot report is gone
  // then, so the reader arms the socket again when it gives it back.
  bool missed_ = false;
  // Marks the connection whose call this thread makes inside callAndWait (nullptr: none);
  // gives back the one marked before.
  static const Connection* markBlockingCaller(const Connection* connection);
  detail::EventLoop::Token pidfdWatch_ = 0;
  // The loop thread whose set holds the socket; its pidfd, its second descriptor and its
  // timers join the same one. Null before the socket is watched.
  std::atomic<detail::EventLoop::Shard*> home_ = nullptr;

  // Only the thread in `reading` touches this.
  wire::FrameBuffer frames_;
  // The clock of a frame still arriving (0: none) and that frame's number (framesTaken()).
  detail::EventLoop::Timer frameTimer_ = 0;  // guarded by mutex_, as lateFrame_
  std::uint64_t lateFrame_ = 0;

  // Frames that the socket would not take at once wait here, in order, and go out when it
  // is writable again (watched through a second descriptor of the socket, so the reading
  // side keeps its own arming).
  std::mutex writeMutex_;
  std::string unsent_;
  posix::UniqueFd writeFd_;
  detail::EventLoop::Token writeWatch_ = 0;
  // Serving side: the clock of frames the client has not read (0: none).
  detail::EventLoop::Timer unreadTimer_ = 0;
  bool writeBroken_ = false;

  // The socket lives as long as the object; ending the connection shuts it down, which
  // wakes the loop without the races of closing it early.
  const posix::UniqueFd fd_;
};

}  // namespace kavrel::xpc
