#pragma once

// logd: takes messages from its socket, names each one's sender from what the kernel says
// about it (the credentials of the packet, the connection's pidfd), holds each sender to its
// rate, keeps what it admits in the store and hands it to those streaming the log.
// One thread; every socket non-blocking, so no peer can make it wait.

#include <sys/types.h>

#include <memory>
#include <string>
#include <system_error>

#include "platform/oslog/rate_limiter.h"
#include "platform/oslog/store.h"
#include "platform/oslog/wire.h"

namespace kavrel::oslog {

struct DaemonSettings {
  std::string socketPath = wire::kSocketPath;
  std::string storeFolder = kStoreFolder;
  StoreLimits store;
  RateLimits rate;
  std::size_t connections = 1024;
  std::size_t connectionsPerUser = 64;  // for users other than root
  std::size_t packetsPerTurn = 64;      // read from one connection before the next is served
  // The group that may read the store and stream the log, besides root ("admin").
  gid_t readers = 80;
};

class Daemon {
 public:
  // Binds the socket (in place of one an earlier logd left) and opens the store.
  static std::unique_ptr<Daemon> create(DaemonSettings settings, std::error_code& error);
  ~Daemon();

  // Serves until `stopFd` becomes readable (a signalfd, an eventfd), then writes the drop
  // reports still owed and returns.
  void run(int stopFd);

  struct Impl;

 private:
  explicit Daemon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrel::oslog
