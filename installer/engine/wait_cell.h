#pragma once

// The state of one wait for a handler: a counting semaphore that starts at zero and a
// Boolean result cell that starts false. The caller and the handlers share it, and a
// handler may run after the caller has given up, so it lives as long as its last holder.

#include <atomic>
#include <chrono>
#include <semaphore>

namespace kavrel::installer {

class WaitCell {
 public:
  // Handler side: writes the cell, then signals.
  void set(bool value) {
    result_.store(value);
    signal();
  }
  // Handler side: signals without writing (a connection error).
  void signal() { done_.release(); }

  // Caller side: waits until a signal or until now plus `limit` on the monotonic clock,
  // whichever comes first, and returns what the cell holds then. Which of the two ended
  // the wait is not looked at: a reply racing the deadline is read if it wrote first.
  bool waitAndRead(std::chrono::duration<double> limit) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    (void)done_.try_acquire_until(deadline);
    return result_.load();
  }

 private:
  std::counting_semaphore<> done_{0};
  std::atomic<bool> result_{false};
};

}  // namespace kavrel::installer
