#include "platform/xpc/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/posix/system_calls.h"

namespace kavrel::xpc::detail {
namespace {

std::size_t poolSize() {
  // About the core count, and enough that a few slow calls leave threads for the rest.
  return std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

// One descriptor in one set. Its thread frees it, once unwatched, between two turns: no
// event it has in hand can name it then.
struct Watch {
  EventLoop::Shard* shard;
  EventLoop::Ready ready;
  std::atomic<bool> live{true};
};

Watch* watchOf(EventLoop::Token token) {
  return reinterpret_cast<Watch*>(static_cast<std::uintptr_t>(token));
}

EventLoop::Token tokenOf(Watch* watch) {
  return static_cast<EventLoop::Token>(reinterpret_cast<std::uintptr_t>(watch));
}

std::uint32_t armed(std::uint32_t events, EventLoop::Arming arming) {
  return events | (arming == EventLoop::Arming::oneShot ? std::uint32_t{EPOLLONESHOT} : 0);
}

// A listening socket joins a set exclusively: of the sets that hold it, the kernel wakes the
// first whose thread waits, in the order they took it.
epoll_event listeningEvent(Watch* watch) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  event.data.ptr = watch;
  return event;
}

// Events one turn of a thread takes from its set at most.
constexpr int kEventsPerTurn = 64;
// Records other threads unwatch for a thread before it is woken to free them.
constexpr std::size_t kRetiredBeforeWaking = 64;

}  // namespace

struct EventLoop::Shard {
  Shard(std::size_t i, int e, int s, int c) : index(i), epoll(e), signal(s), clock(c) {}

  void serve();
  // Frees the records unwatched since the last turn.
  void freeRetired();
  void retire(Watch* watch);
  void runPosted();
  void runTimers();
  // Sets the clock to the earliest deadline, or stops it. With timersMutex held.
  void setClock();

  const std::size_t index;
  const int epoll;
  const int signal;  // eventfd, readable while tasks posted from other threads wait
  const int clock;   // timerfd at the earliest deadline; -1 when there is none
  Watch signalWatch{this, [this](std::uint32_t) { runPosted(); }};
  Watch clockWatch{this, [this](std::uint32_t) { runTimers(); }};
  std::atomic<bool> waiting{false};  // in epoll_wait, or about to be
  std::atomic<int> accepting{0};     // listening sockets in this set
  bool acceptsNothing() const { return accepting.load(std::memory_order_relaxed) == 0; }

  // Only this shard's thread touches these.
  std::deque<std::function<void()>> later;
  std::vector<Watch*> retiredHere;

  // What other threads hand in.
  std::mutex mutex;
  std::deque<std::function<void()>> posted;
  std::vector<Watch*> retired;
  std::atomic<bool> anyRetired{false};

  // Timers in deadline order.
  std::mutex timersMutex;
  std::map<std::pair<Clock::time_point, Timer>, std::function<void()>> timers;
  std::unordered_map<Timer, Clock::time_point> deadlines;
  Timer nextTimer = 1;
};

namespace {
thread_local EventLoop::Shard* current = nullptr;  // the shard whose thread this is
}  // namespace

struct EventLoop::Listening {
  Listening(int f, Ready r) : fd(f), ready(std::move(r)) {}
  bool in(const Shard* shard) const {
    return primary->shard == shard || std::ranges::any_of(standbys, [&](const Standby& standby) {
             return standby.watch->shard == shard;
           });
  }
  // Drops one of its records from its set; with listeningMutex_ held.
  void drop(Watch* watch) const {
    watch->live.store(false);
    (void)posix::sys::epoll_ctl(watch->shard->epoll, EPOLL_CTL_DEL, fd, nullptr);
    watch->shard->accepting.fetch_sub(1);
    watch->shard->retire(watch);
  }

  const int fd;
  const Ready ready;
  // With listeningMutex_ held.
  Watch* primary = nullptr;  // the first thread's
  struct Standby {
    Watch* watch;
    int holders;  // the spans that count on it; it leaves the set when the last one ends
  };
  std::vector<Standby> standbys;
};

EventLoop& EventLoop::instance() {
  // Never destroyed: its threads may still run while the process exits.
  static EventLoop* const loop = new EventLoop;
  return *loop;
}

EventLoop::EventLoop() : maxThreads_(std::min(poolSize(), kMostShards)) {}

std::size_t EventLoop::threads() const {
  return started_.load();
}

EventLoop::Shard* EventLoop::startShard() {
  std::lock_guard lock(startMutex_);
  const std::size_t index = started_.load();
  if (index >= maxThreads_) return nullptr;
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const int signal = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without a clock no timer runs: runAt says so, and the bounds that rely on it are lost,
  // not the connections.
  const int clock = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  auto closeAll = [&] {
    for (const int fd : {epoll, signal, clock}) {
      if (fd >= 0) ::close(fd);
    }
  };
  if (epoll < 0 || signal < 0) {
    closeAll();
    return nullptr;
  }
  auto* shard = new Shard(index, epoll, signal, clock);
  // The loop's own descriptors, not the runtime's: they join the set directly.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = &shard->signalWatch;
  bool joined = ::epoll_ctl(epoll, EPOLL_CTL_ADD, signal, &event) == 0;
  if (joined && clock >= 0) {
    event.data.ptr = &shard->clockWatch;
    joined = ::epoll_ctl(epoll, EPOLL_CTL_ADD, clock, &event) == 0;
  }
  if (!joined || !posix::sys::startThread([shard] { shard->serve(); })) {
    closeAll();
    delete shard;  // no thread ever saw it
    return nullptr;
  }
  shards_[index].store(shard);
  started_.store(index + 1);
  return shard;
}

template <class Fits>
EventLoop::Shard* EventLoop::firstWaiting(const Fits& fits) const {
  const std::size_t started = started_.load();
  for (std::size_t i = 0; i < started; ++i) {
    Shard* const shard = shards_[i].load();
    if (shard->waiting.load(std::memory_order_relaxed) && fits(shard)) return shard;
  }
  return nullptr;
}

EventLoop::Shard* EventLoop::pick(bool other) {
  if (current != nullptr && !other) return current;
  // The first that waits, as the kernel passes connections: while the load is light the
  // same few threads do the work and stay warm; under load the next ones take their turn.
  // One that accepts only when no other waits, so that accepting is not held up.
  if (Shard* const shard =
          firstWaiting([](const Shard* s) { return s != current && s->acceptsNothing(); })) {
    return shard;
  }
  if (Shard* const shard = startShard()) return shard;
  if (Shard* const shard = firstWaiting([](const Shard* s) { return s != current; })) {
    return shard;
  }
  const std::size_t now = started_.load();
  if (now == 0) return nullptr;
  Shard* const shard = shards_[turn_.fetch_add(1, std::memory_order_relaxed) % now].load();
  return shard == current && now > 1 ? shards_[(shard->index + 1) % now].load() : shard;
}

EventLoop::Shard* EventLoop::shardOf(Token token) {
  return watchOf(token)->shard;
}

EventLoop::Shard* EventLoop::awayFromAccepting(const Shard* from) {
  if (from == nullptr || from->acceptsNothing()) return nullptr;
  if (Shard* const shard = firstWaiting([](const Shard* s) { return s->acceptsNothing(); })) {
    return shard;
  }
  const std::size_t started = started_.load();
  for (std::size_t i = 0; i < started; ++i) {
    Shard* const shard = shards_[turn_.fetch_add(1, std::memory_order_relaxed) % started].load();
    if (shard->acceptsNothing()) return shard;
  }
  return nullptr;
}

EventLoop::Token EventLoop::watch(int fd, std::uint32_t events, Arming arming, Ready ready,
                                  Shard* on) {
  Shard* const shard = on != nullptr ? on : pick();
  if (shard == nullptr) return 0;
  auto* watch = new Watch{shard, std::move(ready)};
  epoll_event event{};
  event.events = armed(events, arming);
  event.data.ptr = watch;
  if (posix::sys::epoll_ctl(shard->epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    delete watch;  // in no set
    return 0;
  }
  return tokenOf(watch);
}

EventLoop::Token EventLoop::watchListening(int fd, Ready ready) {
  // Every thread up front, so that a spare waits whenever the accepting one is busy.
  while (startShard() != nullptr) {
  }
  if (started_.load() == 0) return 0;
  Shard* const first = shards_[0].load();
  auto listening = std::make_shared<Listening>(fd, std::move(ready));
  auto* watch = new Watch{first, listening->ready};
  // In place before the socket joins: its first connection may come at once, and the
  // thread that takes it must know that it accepts.
  std::lock_guard lock(listeningMutex_);
  listening->primary = watch;
  first->accepting.fetch_add(1);
  epoll_event event = listeningEvent(watch);
  if (posix::sys::epoll_ctl(first->epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    first->accepting.fetch_sub(1);
    delete watch;  // in no set
    return 0;
  }
  listening_.push_back(listening);
  return static_cast<Token>(reinterpret_cast<std::uintptr_t>(listening.get()));
}

void EventLoop::unwatchListening(Token token) {
  std::lock_guard lock(listeningMutex_);
  const auto found = std::ranges::find_if(listening_, [&](const auto& listening) {
    return static_cast<Token>(reinterpret_cast<std::uintptr_t>(listening.get())) == token;
  });
  if (found == listening_.end()) return;
  const std::shared_ptr<Listening> listening = std::move(*found);
  listening_.erase(found);
  for (const Listening::Standby& standby : listening->standbys) listening->drop(standby.watch);
  listening->standbys.clear();
  listening->drop(listening->primary);
}

EventLoop::Shard* EventLoop::spareFor(const Listening& listening) {
  const auto outside = [&](const Shard* s) { return !listening.in(s); };
  if (Shard* const shard = firstWaiting(outside)) return shard;
  // None waits (under load, or before the threads first reach their sets): one that is busy
  // takes the socket all the same, and what came meanwhile, when it comes back. Left out,
  // connections would wait for this span, since the kernel wakes only a set that holds it.
  const std::size_t started = started_.load();
  for (std::size_t i = 0; i < started; ++i) {
    Shard* const shard = shards_[i].load();
    if (outside(shard)) return shard;
  }
  return nullptr;
}

namespace {
thread_local EventLoop::Busy* innermost = nullptr;
}  // namespace

void EventLoop::Busy::endHere() {
  for (Busy* busy = innermost; busy != nullptr; busy = busy->outer_) busy->end();
}

EventLoop::Busy::Busy() : outer_(std::exchange(innermost, this)) {
  Shard* const here = current;
  // Most threads accept for nothing: no lock for them.
  if (here == nullptr || here->acceptsNothing()) return;
  EventLoop& loop = instance();
  std::lock_guard lock(loop.listeningMutex_);
  for (const std::shared_ptr<Listening>& listening : loop.listening_) {
    if (!listening->in(here)) continue;
    const auto waitsElsewhere = [&](const Watch* watch) {
      return watch->shard != here && watch->shard->waiting.load(std::memory_order_relaxed);
    };
    if (waitsElsewhere(listening->primary)) continue;  // which stays
    // One that stands by already and waits: it stays until this span ends too.
    const auto waiting = std::ranges::find_if(
        listening->standbys, [&](const Listening::Standby& s) { return waitsElsewhere(s.watch); });
    if (waiting != listening->standbys.end()) {
      ++waiting->holders;
      added_.push_back({listening, tokenOf(waiting->watch)});
      continue;
    }
    Shard* const spare = loop.spareFor(*listening);
    if (spare == nullptr) continue;  // every set holds it: the first thread back takes it
    auto* watch = new Watch{spare, listening->ready};
    // In place before the socket joins: the spare may take a connection at once, and must
    // then stand by for itself in turn.
    spare->accepting.fetch_add(1);
    listening->standbys.push_back({watch, 1});
    // A spare that cannot join costs only the help it would have been.
    epoll_event event = listeningEvent(watch);
    if (::epoll_ctl(spare->epoll, EPOLL_CTL_ADD, listening->fd, &event) != 0) {
      listening->standbys.pop_back();
      spare->accepting.fetch_sub(1);
      delete watch;
      continue;
    }
    added_.push_back({listening, tokenOf(watch)});
  }
}

EventLoop::Busy::~Busy() {
  end();
  innermost = outer_;
}

void EventLoop::Busy::end() {
  if (added_.empty()) return;
  EventLoop& loop = instance();
  std::lock_guard lock(loop.listeningMutex_);
  for (const Added& added : added_) {
    std::vector<Listening::Standby>& standbys = added.listening->standbys;
    // Already gone when the socket was unwatched meanwhile.
    const auto found = std::ranges::find_if(
        standbys, [&](const Listening::Standby& s) { return s.watch == watchOf(added.standby); });
    if (found == standbys.end() || --found->holders > 0) continue;
    added.listening->drop(found->watch);
    standbys.erase(found);
  }
  added_.clear();
}

bool EventLoop::rearm(Token token, int fd, std::uint32_t events, Arming arming) {
  Watch* const watch = watchOf(token);
  epoll_event event{};
  event.events = armed(events, arming);
  event.data.ptr = watch;
  return posix::sys::epoll_ctl(watch->shard->epoll, EPOLL_CTL_MOD, fd, &event) == 0;
}

void EventLoop::unwatch(Token token, int fd) {
  Watch* const watch = watchOf(token);
  watch->live.store(false);
  (void)posix::sys::epoll_ctl(watch->shard->epoll, EPOLL_CTL_DEL, fd, nullptr);
  watch->shard->retire(watch);
}

void EventLoop::Shard::retire(Watch* watch) {
  if (current == this) {
    retiredHere.push_back(watch);
    return;
  }
  bool wake;
  {
    std::lock_guard lock(mutex);
    retired.push_back(watch);
    anyRetired.store(true);
    // A thread that has no events would hold them for ever: now and then it is woken to free them.
    wake = retired.size() % kRetiredBeforeWaking == 0;
  }
  if (wake) {
    const std::uint64_t one = 1;
    (void)!::write(signal, &one, sizeof(one));
  }
}

void EventLoop::Shard::freeRetired() {
  if (anyRetired.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mutex);
    retiredHere.insert(retiredHere.end(), retired.begin(), retired.end());
    retired.clear();
    anyRetired.store(false);
  }
  for (Watch* watch : retiredHere) delete watch;
  retiredHere.clear();
}

bool EventLoop::post(std::function<void()> task) {
  Shard* const shard = pick(true);
  if (shard == nullptr) return false;
  if (shard == current) {
    shard->later.push_back(std::move(task));
    return true;
  }
  bool first;
  {
    std::lock_guard lock(shard->mutex);
    first = shard->posted.empty();
    shard->posted.push_back(std::move(task));
  }
  if (first) {
    const std::uint64_t one = 1;
    (void)!::write(shard->signal, &one, sizeof(one));
  }
  return true;
}

bool EventLoop::later(std::function<void()> task) {
  if (current == nullptr) return false;
  current->later.push_back(std::move(task));
  return true;
}

void EventLoop::Shard::runPosted() {
  std::uint64_t count;
  (void)!::read(signal, &count, sizeof(count));
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex);
    tasks.swap(posted);
  }
  for (auto& task : tasks) task();
}

EventLoop::Timer EventLoop::runAt(Clock::time_point deadline, std::function<void()> task,
                                  Shard* on) {
  Shard* const shard = on != nullptr ? on : pick();
  if (shard == nullptr || shard->clock < 0) return 0;
  std::lock_guard lock(shard->timersMutex);
  // The shard's index in the low byte, so cancel() finds it.
  const Timer timer = shard->nextTimer++ * kMostShards + shard->index;
  const bool earliest = shard->timers.empty() || deadline < shard->timers.begin()->first.first;
  shard->timers.emplace(std::pair{deadline, timer}, std::move(task));
  shard->deadlines.emplace(timer, deadline);
  if (earliest) shard->setClock();
  return timer;
}

void EventLoop::cancel(Timer timer) {
  if (timer == 0) return;
  Shard* const shard = shards_[timer % kMostShards].load();
  std::function<void()> dropped;  // released outside the lock
  std::lock_guard lock(shard->timersMutex);
  const auto found = shard->deadlines.find(timer);
  if (found == shard->deadlines.end()) return;
  const auto entry = shard->timers.find({found->second, timer});
  dropped = std::move(entry->second);
  shard->timers.erase(entry);
  shard->deadlines.erase(found);
  // The clock may ring early for a cancelled timer; it then finds nothing due.
}

void EventLoop::Shard::setClock() {
  itimerspec at{};
  if (!timers.empty()) {
    const auto since = timers.begin()->first.first.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    at.it_value.tv_sec = seconds.count();
    at.it_value.tv_nsec =
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
    // A deadline at the clock's very start would read as "stop".
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1;
  }
  (void)::timerfd_settime(clock, TFD_TIMER_ABSTIME, &at, nullptr);
}

void EventLoop::Shard::runTimers() {
  std::uint64_t rings;
  (void)!::read(clock, &rings, sizeof(rings));
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(timersMutex);
    const Clock::time_point now = Clock::now();
    while (!timers.empty() && timers.begin()->first.first <= now) {
      const auto first = timers.begin();
      deadlines.erase(first->first.second);
      due.push_back(std::move(first->second));
      timers.erase(first);
    }
    setClock();
  }
  for (auto& task : due) task();
}

void EventLoop::Shard::serve() {
  current = this;
  std::array<epoll_event, kEventsPerTurn> events;
  std::deque<std::function<void()>> tasks;
  for (;;) {
    freeRetired();
    const bool more = !later.empty();
    if (!more) waiting.store(true, std::memory_order_relaxed);
    const int n = ::epoll_wait(epoll, events.data(), kEventsPerTurn, more ? 0 : -1);
    waiting.store(false, std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      auto* const watch = static_cast<Watch*>(events[static_cast<std::size_t>(i)].data.ptr);
      if (watch->live.load()) watch->ready(events[static_cast<std::size_t>(i)].events);
    }
    // What was left for later runs after the events, so a busy peer's next turn comes after
    // everyone else's on this thread; what these tasks leave waits for the next turn.
    tasks.swap(later);
    for (auto& task : tasks) task();
    tasks.clear();
  }
}

}  // namespace kavrel::xpc::detail
