#pragma once

// The runtime's event loop: one epoll set per runtime thread, so that no event takes a lock
// that another thread's events take. A descriptor is watched in one thread's set and all its
// events come from that thread: the one that watched it when it is a runtime thread (a
// served connection starts on the thread that accepted it), else the next thread in turn
// that is waiting. A listening socket is in one thread's set, and in a second waiting thread's set
// while the first runs code that may be slow. The thread that gets an event runs its
// callback itself, so a call costs no hand-over from an I/O thread to a worker.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kavrel::xpc::detail {

class EventLoop {
 public:
  using Token = std::uint64_t;  // names one watched descriptor; 0 is none
  using Ready = std::function<void(std::uint32_t events)>;

  // How a descriptor is armed: until it is changed (level-triggered: while the events hold,
  // each turn of its thread reports them), or for one report, after which it is quiet until
  // rearm(). A hang-up or an error is reported even with no events asked for.
  enum class Arming { level, oneShot };

  // The process's loop, made on first use and never destroyed.
  static EventLoop& instance();

  struct Shard;      // one runtime thread and its set; never destroyed
  struct Listening;  // a listening socket and the sets it is in

  // Watches fd for the epoll events (EPOLLIN, EPOLLOUT) in one thread's set: `on` when
  // given, else the calling runtime thread's, else the next thread in turn that waits.
  // `ready` runs on that thread. The callback must not outlive what it refers to: it is
  // dropped some time after unwatch() (possibly while it runs), so it should hold only weak
  // references. 0 when fd cannot be watched or no thread can be had.
  Token watch(int fd, std::uint32_t events, Arming arming, Ready ready, Shard* on = nullptr);
  // The thread whose set holds the descriptor; while it is watched.
  static Shard* shardOf(Token token);
  // Where descriptors of `from` that will keep a thread busy now and then should live: a
  // thread that accepts for no listening socket (the first that waits, else the next in
  // turn) when `from` accepts for one, else nullptr (they stay).
  Shard* awayFromAccepting(const Shard* from);
  // A listening socket. It is in the first thread's set, exclusively and edge-triggered, and
  // `ready` runs there; while that thread runs code that may be slow (Busy), the socket is
  // in another thread's set as well (one that waits, when one does), behind it, so that the
  // kernel wakes that one only while the first is not waiting. A connection that comes while the
  // accepting thread is between turns (tearing the last one down) thus waits for that thread, as
  // with a single thread, rather than waking another; none waits behind a slow call. `ready` must
  // take what is there, and may run on two threads at once.
  Token watchListening(int fd, Ready ready);
  // Stops watching a listening socket, in every set; it stays open.
  void unwatchListening(Token token);

  // Held around code that may be slow (a delegate's check, an exported call, a handler): for
  // as long as it lives, each listening socket the calling thread accepts for is also in
  // the set of another thread (the first thread's, or one added for the span or kept for
  // it): one that waited when it began, else one that was busy and takes what came when it
  // comes back.
  class Busy {
   public:
    Busy();
    ~Busy();
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    // The span ends now: the sets it added to drop the socket again.
    void end();
    // Ends every span this thread is inside: it is about to answer, and what the peer does
    // next (often a new connection) must find this thread accepting alone.
    static void endHere();

   private:
    Busy* outer_;
    struct Added {
      std::shared_ptr<Listening> listening;
      Token standby;  // its record in the set of the thread that stands by
    };
    std::vector<Added> added_;
  };

  // Arms the descriptor again. Only while it is watched: the caller orders this against
  // its own unwatch().
  bool rearm(Token token, int fd, std::uint32_t events, Arming arming);
  // Stops watching; the descriptor stays open. Its callback does not start again (one that
  // has started may still be running).
  void unwatch(Token token, int fd);

  // Runs the task on a runtime thread, another than the calling one if one waits. False
  // when no thread could be had (it will not run).
  bool post(std::function<void()> task);
  // On a runtime thread: runs the task on this same thread once it has dealt with the events
  // it has in hand, before it waits again. False (and nothing queued) on any other thread.
  bool later(std::function<void()> task);

  using Timer = std::uint64_t;  // names one timer; 0 is none
  using Clock = std::chrono::steady_clock;
  // Runs the task on a runtime thread (`on`, the calling one or the next in turn) once the
  // monotonic clock has reached `deadline`, unless cancelled first; like a callback, it
  // should hold only weak references. 0 when the loop has no clock (it will not run).
  Timer runAt(Clock::time_point deadline, std::function<void()> task, Shard* on = nullptr);
  // The task does not start after this; one that has started may still be running.
  void cancel(Timer timer);

  // Threads the loop may have at most, and has now.
  std::size_t maximumThreads() const { return maxThreads_; }
  std::size_t threads() const;

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

 private:
  EventLoop();
  ~EventLoop() = delete;
  // Starts one more thread with its set; nullptr when the loop is full or it cannot.
  Shard* startShard();
  // A thread whose set does not hold the socket, to stand by for the one that accepts: the
  // first that waits, else the first at all; nullptr when every set holds it. With
  // listeningMutex_ held.
  Shard* spareFor(const Listening& listening);
  // The first thread in start order that waits and fits; nullptr when none does.
  template <class Fits>
  Shard* firstWaiting(const Fits& fits) const;

  // Where a descriptor goes when the caller names no thread: the calling runtime thread's,
  // else the first that waits and accepts for no listening socket, else a new one while
  // there is room, else the first that waits, else the next in turn. `other`: never the
  // calling thread's if another can be had.
  Shard* pick(bool other = false);

  static constexpr std::size_t kMostShards = 256;
  const std::size_t maxThreads_;
  // Shards in the order they started; those below started_ are in place.
  std::array<std::atomic<Shard*>, kMostShards> shards_{};
  std::mutex startMutex_;  // taken only to start a shard
  std::atomic<std::size_t> started_ = 0;
  std::atomic<std::size_t> turn_ = 0;
  std::mutex listeningMutex_;  // the listening sockets and the sets they are in
  std::vector<std::shared_ptr<Listening>> listening_;
};

}  // namespace kavrel::xpc::detail
