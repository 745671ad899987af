#pragma once

// A listener for a service, in the manner of NSXPCListener: it asks its delegate about
// each new connection and serves the accepted ones on runtime threads, several at a time.
// Its socket is one more descriptor in the process's event loop.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/xpc/connection.h"

namespace kavrel::xpc {

class Listener;

// What one listener takes on at most. A connection past a cap is closed as soon as it is
// accepted, before its delegate is asked; a connection waiting for a check stays in the
// kernel's accept queue.
struct ListenerLimits {
  std::size_t connections = 1024;       // open connections, in all
  std::size_t connectionsPerUser = 64;  // open connections of one peer user id
  // Delegate calls in progress at once: half the cores, at least 4. The runtime has about
  // a thread a core, so checks keep many cores busy and still leave half the threads to the
  // connections already accepted.
  std::size_t concurrentChecks = defaultConcurrentChecks();

  static std::size_t defaultConcurrentChecks();
};

class ListenerDelegate {
 public:
  // Asked synchronously on a runtime thread, before anything is read from the connection;
  // possibly for several connections at once. To accept, configure the connection, resume
  // it and return true. Returning false closes it unread: none of its calls is answered.
  virtual bool shouldAcceptNewConnection(Listener& listener,
                                         std::shared_ptr<Connection> newConnection) = 0;

 protected:
  ~ListenerDelegate() = default;
};

class Listener {
 public:
  // The listener of a launchd job for one of its Mach services: takes the socket passed
  // under that name at check-in. Without one the listener is not valid (see error()) and
  // never gets a connection.
  static Listener forMachService(std::string_view name, const ListenerLimits& limits = {});
  // A listener on a new socket at the path (which must not exist yet), removed again when
  // the listener goes. The service name of its connections is the path's file name.
  static Listener forSocketPath(const std::filesystem::path& path,
                                const ListenerLimits& limits = {});

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Stops accepting and waits for delegate calls in progress; accepted connections go on.
  ~Listener();

  // Not owned; must outlive the listener or be replaced first. Without a delegate every
  // connection is refused.
  void setDelegate(ListenerDelegate* delegate);
  // Starts accepting connections. A socket that cannot join the runtime's event loop is
  // closed instead, so that clients are turned away rather than left waiting; error() then
  // says why.
  void resume();
  // Stops accepting; connections already accepted go on. Cannot be undone. Returns once
  // no delegate call is in progress (but one on the calling thread), so the delegate may be
  // destroyed afterwards.
  void invalidate();

  bool isValid() const { return state_ != nullptr; }
  std::error_code error() const { return error_; }

 private:
  struct State;  // shared with the runtime threads serving this listener
  Listener(std::shared_ptr<State> state, std::error_code error);

  std::shared_ptr<State> state_;
  std::error_code error_;
};

}  // namespace kavrel::xpc
