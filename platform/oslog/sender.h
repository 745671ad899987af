#pragma once

// The sending end of logd's socket, one per process (shared()), or one of a test's own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/oslog/wire.h"

namespace kavrel::oslog::detail {

class Sender {
 public:
  explicit Sender(std::string socketPath);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The process's sender, to logd; never destroyed, so that threads still logging while the
  // process exits have it.
  static Sender& shared();

  // Sends without waiting; a message that cannot go at once (no logd, its socket full) is
  // dropped and counted, and the count travels with the next message that goes. A connection
  // that logd closed is made again at once; a failed connection is tried again no sooner than
  // kRetryDelay later, so that a process without logd spends no system call per message.
  void send(wire::Message message) noexcept;

  // Waits, at most `limit`, until logd has read all this sender has sent: for a short-lived
  // tool that exits right after logging, whose identity logd would otherwise read from a
  // process that is gone. Later messages open a new connection.
  void drain(std::chrono::milliseconds limit) noexcept;

  // Messages dropped so far, in all.
  std::uint64_t dropped() const { return droppedTotal_.load(std::memory_order_relaxed); }

  static constexpr std::chrono::milliseconds kRetryDelay{100};

 private:
  int connectedSocket() noexcept;
  bool reconnect(int broken) noexcept;
  void drop(std::uint32_t count) noexcept;

  const std::string path_;
  // Once made, the descriptor number stays for the life of the sender: a new connection is
  // put in its place with dup3, so that a thread sending meanwhile never writes to a number
  // that was closed and reused.
  std::atomic<int> fd_{-1};
  std::atomic<std::uint32_t> pending_{0};
  std::atomic<std::uint64_t> droppedTotal_{0};
  std::atomic<std::int64_t> retryAfter_{0};  // steady-clock ns
  std::mutex connecting_;                    // only ever try-locked: a sender never waits
};

}  // namespace kavrel::oslog::detail
