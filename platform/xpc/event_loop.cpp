#include "platform/xpc/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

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
      taskSignal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Without these the process cannot serve or make a connection at all.
  if (epoll_ < 0 || taskSignal_ < 0) std::abort();
  taskToken_ = watch(taskSignal_, EPOLLIN, [this](std::uint32_t) { runTask(); });
  if (taskToken_ == 0) std::abort();
}

EventLoop::Token EventLoop::watch(int fd, std::uint32_t events, Ready ready) {
  std::lock_guard lock(mutex_);
  const Token token = nextToken_++;
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = token;
  watches_.emplace(token, std::make_shared<const Ready>(std::move(ready)));
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0 || !ensureWaiter()) {
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(token);
    return 0;
  }
  return token;
}

bool EventLoop::rearm(Token token, int fd, std::uint32_t events) {
  // Under the lock, so that the thread that gets the next event sees everything this one
  // did before (the lookup in serve() takes the same lock).
  std::lock_guard lock(mutex_);
  if (!watches_.contains(token)) return false;
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = token;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::unwatch(Token token, int fd) {
  std::shared_ptr<const Ready> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  const auto found = watches_.find(token);
  if (found == watches_.end()) return;
  dropped = std::move(found->second);
  watches_.erase(found);
  (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

bool EventLoop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (!ensureWaiter()) return false;
  tasks_.push_back(std::move(task));
  if (tasks_.size() == 1) {
    const std::uint64_t one = 1;
    (void)!::write(taskSignal_, &one, sizeof(one));
  }
  return true;
}

std::size_t EventLoop::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool EventLoop::ensureWaiter() {
  if (waiting_ > 0 || threads_ >= maxThreads_) return threads_ > 0;
  try {
    std::thread([this] { serve(); }).detach();
  } catch (const std::system_error&) {
    return threads_ > 0;
  }
  ++threads_;
  ++waiting_;
  return true;
}

void EventLoop::runTask() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (!tasks_.empty()) {
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (tasks_.empty()) {
      std::uint64_t count;
      (void)!::read(taskSignal_, &count, sizeof(count));
    }
    // Armed again before the task runs, so that the next task may start on another thread.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = taskToken_;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, taskSignal_, &event);
  }
  if (task) task();
}

void EventLoop::serve() {
  for (;;) {
    epoll_event event{};
    const int n = ::epoll_wait(epoll_, &event, 1, kIdleLifetimeMilliseconds);
    std::shared_ptr<const Ready> ready;
    {
      std::lock_guard lock(mutex_);
      --waiting_;
      if (n == 0 && threads_ > 1) {
        --threads_;
        return;
      }
      if (n == 1) {
        const auto found = watches_.find(event.data.u64);
        if (found != watches_.end()) ready = found->second;
      }
      // Someone else waits while this thread runs the callback, if the pool has room.
      if (ready) (void)ensureWaiter();
    }
    if (ready) (*ready)(event.events);
    ready.reset();
    std::lock_guard lock(mutex_);
    ++waiting_;
  }
}

}  // namespace kavrel::xpc::detail
