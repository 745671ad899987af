#pragma once

// launchd's one thread waits here: for descriptors to become readable, or for the next
// deadline of its timers, whichever comes first.

#include <cstdint>
#include <functional>
#include <map>

#include "platform/launchd/clock.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::launchd {

class EventLoop {
 public:
  using Handler = std::function<void()>;

  // Check valid() before use: epoll_create1 may fail.
  EventLoop();
  bool valid() const { return epoll_.valid(); }

  // Runs `handler` each time `fd` is readable, until unwatch. The id is never 0 and never
  // reused; 0 (errno set) when the descriptor cannot be watched.
  std::uint64_t watch(int fd, Handler handler);
  // Stops watching; a handler unwatched by another in the same round does not run.
  void unwatch(std::uint64_t id);

  // Waits up to `timeoutMilliseconds` (-1: without limit) and runs the handlers of the
  // descriptors that became readable. False (errno set) when waiting failed other than by
  // a signal.
  bool runOnce(int timeoutMilliseconds);

 private:
  struct Watch {
    int fd;
    Handler handler;
  };
  posix::UniqueFd epoll_;
  std::map<std::uint64_t, Watch> watches_;
  std::uint64_t nextId_ = 1;
};

// The timeout to wait for `deadline` at `now`: -1 for none (time_point::max()), else the
// milliseconds left rounded up, at least 0 and at most a minute.
int timeoutUntil(Clock::time_point deadline, Clock::time_point now);

}  // namespace kavrel::launchd
