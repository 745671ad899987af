#include "platform/xpc/runtime_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace kavrel::xpc::detail {
namespace {

constexpr auto kIdleLifetime = std::chrono::seconds(5);

struct Pool {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::size_t idle = 0;
};

// Never destroyed: detached threads may still wait on it while the process exits.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

void work(std::function<void()> task) {
  Pool& p = pool();
  for (;;) {
    task();
    task = nullptr;  // release what the task held before waiting
    std::unique_lock lock(p.mutex);
    ++p.idle;
    const bool woken = p.wake.wait_for(lock, kIdleLifetime, [&] { return !p.tasks.empty(); });
    --p.idle;
    if (!woken) return;
    task = std::move(p.tasks.front());
    p.tasks.pop_front();
  }
}

}  // namespace

bool runOnRuntimeThread(std::function<void()> task) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mutex);
    if (p.idle > p.tasks.size()) {
      p.tasks.push_back(std::move(task));
      p.wake.notify_one();
      return true;
    }
  }
  try {
    std::thread(work, std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kavrel::xpc::detail
