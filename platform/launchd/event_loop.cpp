/*
 * Readiness is dispatched by watch id, not by descriptor. watch hands the id to epoll as the
 * event's payload, and runOnce looks it up in watches_ just before each call, so an entry that
 * unwatch erased earlier in the round is passed over.
 */
#include "platform/launchd/event_loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kavrel::launchd {

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

std::uint64_t EventLoop::watch(int fd, Handler handler) {
  const std::uint64_t id = nextId_++;
  epoll_event event{};
  // Level-triggered: a handler that leaves data unread is called again in the next round.
  event.events = EPOLLIN;
  event.data.u64 = id;
  // The map gains its entry only once epoll has accepted the descriptor; a failure merely spends
  // an id.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return 0;
  watches_.emplace(id, Watch{fd, std::move(handler)});
  return id;
}

void EventLoop::unwatch(std::uint64_t id) {
  auto found = watches_.find(id);
  if (found == watches_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, found->second.fd, nullptr);
  watches_.erase(found);
}

bool EventLoop::runOnce(int timeoutMilliseconds) {
  std::array<epoll_event, 32> events{};
  const int count = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                 timeoutMilliseconds);
  if (count < 0) return errno == EINTR;
  for (int i = 0; i < count; ++i) {
    auto found = watches_.find(events[static_cast<std::size_t>(i)].data.u64);
    if (found == watches_.end()) continue;
    // A copy: the handler may unwatch itself.
    Handler handler = found->second.handler;
    handler();
  }
  return true;
}

int timeoutUntil(Clock::time_point deadline, Clock::time_point now) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounding down would turn 0.4 ms into a timeout of 0, and a caller would spin until the
  // deadline.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<long long>(wait, 0, 60000));
}

}  // namespace kavrel::launchd
