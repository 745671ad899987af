#pragma once

// What launchctl asks of launchd: bootstrap, bootout and print, answered with the exit
// status and messages of the real tool. Who may change a domain is decided here, by
// mayChangeDomain, for the caller the control socket vouches for.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/launchd/control_protocol.h"
#include "platform/launchd/event_loop.h"
#include "platform/launchd/supervisor.h"
#include "platform/launchd/target.h"

namespace kavrel::launchd {

class Commands {
 public:
  using Answer = std::function<void(const Reply&)>;

  // The jobs' sockets go to `systemServiceDirectory` and `guiServiceDirectory`/<uid>.
  Commands(Supervisor& supervisor, EventLoop& loop, std::string systemServiceDirectory,
           std::string guiServiceDirectory);

  // Carries out `request` from `caller`, with the file passed beside it (-1: none).
  // `answer` runs once: now, or for the bootout of a running job once it has stopped.
  void run(uid_t caller, const Request& request, int fd, const Answer& answer);

  // Loads the property list open at `fd` (read from its start) into `domain`.
  Reply bootstrap(uid_t caller, const Domain& domain, const std::string& path, int fd);
  void bootout(uid_t caller, const std::string& target, const Answer& answer);
  Reply print(const std::string& target) const;

  // Bootstraps every `*.plist` of `folders` into the system domain, in name order; a
  // folder that cannot be read is skipped. The messages of those that were not loaded.
  std::vector<std::string> bootSystemDomain(const std::vector<std::string>& folders);

 private:
  Reply printDomain(const Domain& domain) const;

  Supervisor& supervisor_;
  EventLoop& loop_;
  std::string systemServiceDirectory_, guiServiceDirectory_;
};

}  // namespace kavrel::launchd
