#include "platform/xpc/runtime_threads.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

namespace kavrel::xpc::detail {
namespace {

constexpr auto kIdleLifetime = std::chrono::seconds(5);

// An idle thread waits on its own semaphore and is handed its next task directly: waking it
// costs one futex call and no lock hand-over.
struct Idle {
  std::binary_semaphore wake{0};
  std::function<void()> task;
};

struct Pool {
  std::mutex mutex;
  std::vector<Idle*> idle;  // most recently idle last, so a warm thread is reused first
};

// Never destroyed: detached threads may still use it while the process exits.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

void work(std::function<void()> task) {
  Pool& p = pool();
  for (;;) {
    task();
    task = nullptr;  // release what the task held before waiting
    Idle self;
    {
      std::lock_guard lock(p.mutex);
      p.idle.push_back(&self);
    }
    if (!self.wake.try_acquire_for(kIdleLifetime)) {
      std::unique_lock lock(p.mutex);
      const auto found = std::ranges::find(p.idle, &self);
      if (found != p.idle.end()) {
        p.idle.erase(found);
        return;
      }
      lock.unlock();
      self.wake.acquire();  // a task was handed over just as the wait ended
    }
    task = std::move(self.task);
  }
}

}  // namespace

bool runOnRuntimeThread(std::function<void()> task) {
  Pool& p = pool();
  Idle* idle = nullptr;
  {
    std::lock_guard lock(p.mutex);
    if (!p.idle.empty()) {
      idle = p.idle.back();
      p.idle.pop_back();
    }
  }
  if (idle != nullptr) {
    idle->task = std::move(task);
    idle->wake.release();
    return true;
  }
  try {
    std::thread(work, std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kavrel::xpc::detail
