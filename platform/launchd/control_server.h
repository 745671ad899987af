#pragma once

// launchd's side of the control socket: it accepts launchctl's connections, learns who the
// caller is from SO_PEERCRED (never from what the caller says), reads one request with at
// most one passed file, and sends one reply. A caller that sends nothing for 10 s, or
// anything malformed, is dropped or answered with status 64.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/launchd/clock.h"
#include "platform/launchd/control_protocol.h"
#include "platform/launchd/event_loop.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::launchd {

inline constexpr auto kClientTimeout = std::chrono::seconds(10);
inline constexpr std::size_t kMaxClients = 64;

class ControlServer {
 public:
  using ClientId = std::uint64_t;
  // A well-formed request from the user `caller`, with the file passed beside it (-1: none;
  // open only during the call). The handler answers with reply, now or later. A client not
  // answered when the handler returns waits without a timeout; one that sends more or
  // hangs up meanwhile is dropped, and a later reply to it goes nowhere.
  using Handler = std::function<void(ClientId, uid_t caller, const Request&, int fd)>;

  ControlServer(EventLoop& loop, Now now, Handler handler);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // Removes the socket file.
  ~ControlServer();

  // Listens at `path` (mode 0666: who may do what is decided per request). False, errno
  // set, when it cannot.
  bool listen(const std::string& path);

  void reply(ClientId client, const Reply& reply);

  // The earliest client timeout; time_point::max() for none.
  Clock::time_point nextDeadline() const;
  // Drops the clients whose time is up.
  void runDeadlines();

 private:
  struct Client {
    posix::UniqueFd fd;
    std::uint64_t watch = 0;
    uid_t uid = 0;
    Clock::time_point deadline;
    bool waiting = false;  // the reply comes later
  };
  void accept();
  void read(ClientId id);
  void drop(ClientId id);

  EventLoop& loop_;
  Now now_;
  Handler handler_;
  std::string path_;
  posix::UniqueFd socket_;
  std::uint64_t watch_ = 0;
  std::map<ClientId, Client> clients_;
  ClientId nextId_ = 1;
};

}  // namespace kavrel::launchd
