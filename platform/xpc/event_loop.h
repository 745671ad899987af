#pragma once

// The runtime's one event loop per process: an epoll set that holds every socket, pidfd and
// timer of the runtime, served by a bounded pool of runtime threads that take turns waiting on it.
// A thread that gets an event runs its callback itself, so a call costs no hand-over from
// an I/O thread to a worker; before it does, it makes sure another thread (while the pool
// has room) is waiting on the set, so a slow callback holds up only its own descriptor.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace kavrel::xpc::detail {

class EventLoop {
 public:
  using Token = std::uint64_t;  // names one watched descriptor; 0 is none
  using Ready = std::function<void(std::uint32_t events)>;

  // The process's loop, made on first use and never destroyed.
  static EventLoop& instance();

  // Watches fd for the epoll events (EPOLLIN, EPOLLOUT), one-shot: once they fire, `ready`
  // runs on one runtime thread, and the descriptor is quiet until rearm(). The callback
  // must not outlive what it refers to: it is dropped by unwatch(), possibly while it runs
  // on another thread, so it should hold only weak references. 0 when fd cannot be watched.
  // With events 0 the descriptor joins the set quiet, for a caller that handles it now and
  // arms it with rearm() when done; only a hang-up or an error (which epoll always reports)
  // can run `ready` before that.
  Token watch(int fd, std::uint32_t events, Ready ready);
  // Arms the descriptor again, for these events. False once it is no longer watched.
  bool rearm(Token token, int fd, std::uint32_t events);
  // Stops watching; the descriptor stays open. Its callback does not start again (one that
  // has started may still be running).
  void unwatch(Token token, int fd);

  // Runs the task on a runtime thread. False when no thread could be had (it will not run).
  bool post(std::function<void()> task);

  using Timer = std::uint64_t;  // names one timer; 0 is none
  using Clock = std::chrono::steady_clock;
  // Runs the task on a runtime thread once the monotonic clock has reached `deadline`,
  // unless cancelled first; like a callback, it should hold only weak references. 0 when
  // the loop has no clock (it will not run).
  Timer runAt(Clock::time_point deadline, std::function<void()> task);
  // The task does not start after this; one that has started may still be running.
  void cancel(Timer timer);

  // Threads the pool may have at most, and has now.
  std::size_t maximumThreads() const { return maxThreads_; }
  std::size_t threads() const;

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

 private:
  EventLoop();
  ~EventLoop() = delete;
  void serve();
  // Makes sure a thread will be waiting on the set; false when the pool has no thread at
  // all and none can be started. With poolMutex_ held.
  bool ensureWaiter();
  void runTask();
  void runTimers();
  // Sets the clock to the earliest deadline, or stops it. With timersMutex_ held.
  void setClock();

  const std::size_t maxThreads_;
  const int epoll_;
  const int taskSignal_;  // eventfd, readable while tasks wait

  // Every event looks its callback up, so lookups share the lock; each lock below is taken
  // on its own, never one inside another.
  mutable std::shared_mutex watchesMutex_;
  std::unordered_map<Token, std::shared_ptr<const Ready>> watches_;
  Token nextToken_ = 1;

  mutable std::mutex poolMutex_;
  std::size_t threads_ = 0;
  std::atomic<std::size_t> waiting_ = 0;  // threads in epoll_wait, or about to be

  std::mutex tasksMutex_;
  std::deque<std::function<void()>> tasks_;
  Token taskToken_ = 0;

  // Timers in deadline order, on one timerfd that rings at the earliest.
  const int clock_;
  Token clockToken_ = 0;
  std::mutex timersMutex_;
  std::map<std::pair<Clock::time_point, Timer>, std::function<void()>> timers_;
  std::unordered_map<Timer, Clock::time_point> deadlines_;
  Timer nextTimer_ = 1;
};

}  // namespace kavrel::xpc::detail
