#include "platform/xpc/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/posix/system_calls.h"

namespace kavrel::xpc::detail {
namespace {

// A thread beyond the first that waits this long with nothing to do ends.
constexpr int kIdleLifetimeMilliseconds = 5000;

std::size_t poolSize() {
  // About the core count, and enough that a few slow calls leave threads for the rest.
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

}  // namespace

EventLoop& EventLoop::instance() {
  // Never destroyed: its threads may still run while the process exits.
  static EventLoop* const loop = new EventLoop;
  return *loop;
}

EventLoop::EventLoop()
    : maxThreads_(poolSize()),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      taskSignal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      clock_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  // Without these the process cannot serve or make a connection at all.
  if (epoll_ < 0 || taskSignal_ < 0) std::abort();
  taskToken_ = watch(taskSignal_, EPOLLIN, [this](std::uint32_t) { runTask(); });
  if (taskToken_ == 0) std::abort();
  // Without a clock no timer runs: runAt says so, and the bounds that rely on it are lost,
  // not the connections.
  if (clock_ >= 0) clockToken_ = watch(clock_, EPOLLIN, [this](std::uint32_t) { runTimers(); });
}

EventLoop::Timer EventLoop::runAt(Clock::time_point deadline, std::function<void()> task) {
  if (clockToken_ == 0) return 0;
  std::lock_guard lock(timersMutex_);
  const Timer timer = nextTimer_++;
  const bool earliest = timers_.empty() || deadline < timers_.begin()->first.first;
  timers_.emplace(std::pair{deadline, timer}, std::move(task));
  deadlines_.emplace(timer, deadline);
  if (earliest) setClock();
  return timer;
}

void EventLoop::cancel(Timer timer) {
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard lock(timersMutex_);
  const auto found = deadlines_.find(timer);
  if (found == deadlines_.end()) return;
  const auto entry = timers_.find({found->second, timer});
  dropped = std::move(entry->second);
  timers_.erase(entry);
  deadlines_.erase(found);
  // The clock may ring early for a cancelled timer; it then finds nothing due.
}

void EventLoop::setClock() {
  itimerspec at{};
  if (!timers_.empty()) {
    const auto since = timers_.begin()->first.first.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    at.it_value.tv_sec = seconds.count();
    at.it_value.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    // A deadline at the clock's very start would read as "stop".
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
  }
  (void)::timerfd_settime(clock_, TFD_TIMER_ABSTIME, &at, nullptr);
}

void EventLoop::runTimers() {
  std::uint64_t rings;
  (void)!::read(clock_, &rings, sizeof(rings));
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(timersMutex_);
    const Clock::time_point now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
      const auto first = timers_.begin();
      deadlines_.erase(first->first.second);
      due.push_back(std::move(first->second));
      timers_.erase(first);
    }
    setClock();
  }
  // Armed again before the tasks run, so that a slow one holds up no other timer.
  (void)rearm(clockToken_, clock_, EPOLLIN);
  for (auto& task : due) task();
}

EventLoop::Token EventLoop::watch(int fd, std::uint32_t events, Ready ready) {
  {
    std::lock_guard pool(poolMutex_);
    if (!ensureWaiter()) return 0;
  }
  Token token;
  {
    std::lock_guard lock(watchesMutex_);
    token = nextToken_++;
    watches_.emplace(token, std::make_shared<const Ready>(std::move(ready)));
  }
  // Outside the lock: epoll_ctl may sleep on the set's own lock, and every event's lookup
  // takes this one.
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = token;
  if (posix::sys::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
    std::lock_guard lock(watchesMutex_);
    watches_.erase(token);
    return 0;
  }
  return token;
}

bool EventLoop::rearm(Token token, int fd, std::uint32_t events) {
  // The caller owns fd and stops re-arming once it has unwatched it, so the descriptor is
  // still the watched one (or no longer watched at all, and this fails).
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = token;
  return posix::sys::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::unwatch(Token token, int fd) {
  std::shared_ptr<const Ready> dropped;  // released outside the lock
  {
    std::lock_guard lock(watchesMutex_);
    const auto found = watches_.find(token);
    if (found == watches_.end()) return;
    dropped = std::move(found->second);
    watches_.erase(found);
  }
  // An event that comes in between finds no callback and is dropped.
  (void)posix::sys::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

bool EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard pool(poolMutex_);
    if (!ensureWaiter()) return false;
  }
  std::lock_guard lock(tasksMutex_);
  tasks_.push_back(std::move(task));
  if (tasks_.size() == 1) {
    const std::uint64_t one = 1;
    (void)!::write(taskSignal_, &one, sizeof(one));
  }
  return true;
}

std::size_t EventLoop::threads() const {
  std::lock_guard lock(poolMutex_);
  return threads_;
}

bool EventLoop::ensureWaiter() {
  if (waiting_.load() > 0 || threads_ >= maxThreads_) return threads_ > 0;
  if (!posix::sys::startThread([this] { serve(); })) return threads_ > 0;
  ++threads_;
  ++waiting_;
  return true;
}

void EventLoop::runTask() {
  std::function<void()> task;
  {
    std::lock_guard lock(tasksMutex_);
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (tasks_.empty()) {
      std::uint64_t count;
      (void)!::read(taskSignal_, &count, sizeof(count));
    }
  }
  // Armed again before the task runs, so that the next task may start on another thread.
  (void)rearm(taskToken_, taskSignal_, EPOLLIN);
  if (task) task();
}

void EventLoop::serve() {
  for (;;) {
    epoll_event event{};
    const int n = ::epoll_wait(epoll_, &event, 1, kIdleLifetimeMilliseconds);
    if (n == 0) {
      std::lock_guard pool(poolMutex_);
      if (threads_ > 1) {
        --waiting_;
        --threads_;
        return;
      }
      continue;  // the last thread stays
    }
    if (n < 0) continue;
    std::shared_ptr<const Ready> ready;
    {
      std::shared_lock lock(watchesMutex_);
      const auto found = watches_.find(event.data.u64);
      if (found != watches_.end()) ready = found->second;
    }
    if (waiting_.fetch_sub(1) == 1) {
      // This was the only thread waiting: another waits while this one runs the callback,
      // if the pool has room.
      std::lock_guard pool(poolMutex_);
      (void)ensureWaiter();
    }
    if (ready) (*ready)(event.events);
    ready.reset();
    ++waiting_;
  }
}

}  // namespace kavrel::xpc::detail
