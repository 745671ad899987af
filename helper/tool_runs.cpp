#include "helper/tool_runs.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace kavrel::helper {

// A thread that has had nothing to do this long ends; the next request starts one again.
constexpr auto idleLimit = std::chrono::seconds(5);

struct ToolRuns::Queue::State {
  uid_t user = 0;
  std::deque<std::function<void()>> waiting;
  bool running = false;
  std::shared_ptr<Shared> shared;
};

struct ToolRuns::Shared {
  struct User {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Queue::State>> ready;  // queues with work, none of it running
    bool hasTurn = false;                             // in `turns`
  };

  explicit Shared(Limits l) : limits(l) {}

  const Limits limits;
  mutable std::mutex mutex;
  std::condition_variable workReady;
  std::unordered_map<uid_t, User> users;
  std::deque<uid_t> turns;  // users who have a ready queue and a place, in turn
  std::size_t running = 0;
  std::size_t threads = 0;
  std::size_t idle = 0;

  // With mutex held: gives the user a turn if it has work and a place.
  void offerTurn(uid_t user, User& entry) {
    if (!entry.hasTurn && !entry.ready.empty() && entry.running < limits.perUser) {
      entry.hasTurn = true;
      turns.push_back(user);
    }
  }

  // With mutex held: a thread for the work that is ready, when none is idle.
  void ensureThread(const std::shared_ptr<Shared>& self) {
    if (turns.empty() || idle > 0 || threads >= limits.total) {
      workReady.notify_one();
      return;
    }
    ++threads;
    std::thread([self] { self->serve(); }).detach();
  }

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      const bool got = workReady.wait_for(lock, idleLimit, [&] { return !turns.empty(); });
      --idle;
      if (!got) {
        --threads;
        return;
      }
      const uid_t user = turns.front();
      turns.pop_front();
      User& entry = users[user];
      entry.hasTurn = false;
      std::shared_ptr<Queue::State> queue = std::move(entry.ready.front());
      entry.ready.pop_front();
      std::function<void()> work = std::move(queue->waiting.front());
      queue->waiting.pop_front();
      queue->running = true;
      ++entry.running;
      ++running;
      offerTurn(user, entry);
      lock.unlock();
      work();
      work = nullptr;  // what it holds goes before the lock is taken again
      lock.lock();
      --running;
      User& after = users[user];
      --after.running;
      queue->running = false;
      if (!queue->waiting.empty()) after.ready.push_back(std::move(queue));
      offerTurn(user, after);
      if (after.running == 0 && after.ready.empty()) users.erase(user);
      if (!turns.empty()) workReady.notify_one();
    }
  }
};

std::shared_ptr<ToolRuns> ToolRuns::create(Limits limits) {
  if (limits.perUser == 0) limits.perUser = 1;
  if (limits.total == 0) limits.total = 1;
  return std::make_shared<ToolRuns>(std::make_shared<Shared>(limits));
}

ToolRuns::Queue ToolRuns::queueFor(uid_t user) {
  auto state = std::make_shared<Queue::State>();
  state->user = user;
  state->shared = shared_;
  return Queue(std::move(state));
}

bool ToolRuns::Queue::submit(std::function<void()> work, Bound bound) {
  Shared& shared = *state_->shared;
  std::lock_guard lock(shared.mutex);
  if (bound == unlessFlooding && state_->waiting.size() >= shared.limits.waitingPerConnection) {
    return false;
  }
  state_->waiting.push_back(std::move(work));
  if (!state_->running && state_->waiting.size() == 1) {
    Shared::User& entry = shared.users[state_->user];
    entry.ready.push_back(state_);
    shared.offerTurn(state_->user, entry);
  }
  shared.ensureThread(state_->shared);
  return true;
}

std::size_t ToolRuns::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

std::size_t ToolRuns::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

}  // namespace kavrel::helper
