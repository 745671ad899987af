#pragma once

// A job's Mach services: a listening socket for each name, made at bootstrap and removed
// with the job. The job gets them by socket activation; while it is not running, launchd
// watches them and starts it when a client connects (the client waits in the backlog).

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/launchd/event_loop.h"
#include "platform/launchd/job_format.h"
#include "platform/launchd/job_plan.h"
#include "platform/launchd/target.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::launchd {

// Where the sockets of `domain` live: `systemFolder`, or `guiFolder`/<uid>.
std::string serviceFolder(const Domain& domain, const std::string& systemFolder,
                          const std::string& guiFolder);

class Endpoints {
 public:
  Endpoints() = default;  // none
  Endpoints(Endpoints&& other) noexcept;
  Endpoints& operator=(Endpoints&& other) noexcept;  // ours are closed first
  // Stops watching, closes the sockets and removes their files.
  ~Endpoints();

  // A socket for each of `names` in `folder` (made, root's and 0755, when missing), watched
  // through `loop`. When one cannot be made none is left, and the result is the line
  // launchctl shows: "<name>: Mach service name already in use" and the like.
  static std::variant<Endpoints, std::string> open(const std::string& folder,
                                                   const std::vector<std::string>& names,
                                                   EventLoop& loop);

  // Runs `onClient` when a client connects to any of the sockets, until stopWatching. A
  // second call while watching changes nothing. False when the loop refused a socket.
  bool watch(const std::function<void()>& onClient);
  void stopWatching();
  bool watching() const;

  // The sockets as the job gets them, in the order of the names.
  std::vector<PassedSocket> passed() const;
  std::vector<JobView::Endpoint> views() const;

 private:
  struct Socket {
    std::string name, path;
    posix::UniqueFd fd;
    std::uint64_t watch = 0;  // the loop's id while watched
  };
  EventLoop* loop_ = nullptr;
  std::vector<Socket> sockets_;
};

}  // namespace kavrel::launchd
