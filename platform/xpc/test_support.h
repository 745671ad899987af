#pragma once

// Shared pieces of the runtime's tests: a recording service, a waitable counter, raw
// sockets and frames, and a second process.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/process.h"
#include "platform/posix/unique_fd.h"
#include "platform/xpc/listener.h"
#include "platform/xpc/socket_io.h"
#include "platform/xpc/test_protocol.h"
#include "platform/xpc/wire.h"

namespace kavrel::xpc::testing {

// Bounds every wait so that a broken runtime fails a test instead of hanging it.
inline constexpr auto kPatience = std::chrono::seconds(10);

class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++value_;
    changed_.notify_all();
  }
  int value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool waitFor(int atLeast, std::chrono::milliseconds patience = kPatience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return value_ >= atLeast; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int value_ = 0;
};

// Polls until the condition holds or patience runs out.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A helper-protocol service that records its calls; each operation can be replaced.
class RecordingService final : public testing::ServiceProtocol {
 public:
  std::function<void(bool, StatusReply)> onSetFlag = [](bool enabled, StatusReply reply) {
    if (enabled) {
      reply(true, std::nullopt);
    } else {
      reply(false, std::string());
    }
  };
  std::function<void(PingReply)> onPing = [](PingReply reply) { reply("KavrelHelper 1.0"); };
  std::function<void(std::string, StatusReply)> onInstall = [](std::string name,
                                                               StatusReply reply) {
    if (name == "alice") {
      reply(true, std::nullopt);
    } else {
      reply(false, "refused " + name);
    }
  };
  std::function<void(StatusReply)> onRemove = [](StatusReply reply) { reply(true, std::nullopt); };

  void setFlag(bool enabled, StatusReply reply) override {
    record("setFlag " + std::string(enabled ? "1" : "0"));
    onSetFlag(enabled, std::move(reply));
  }
  void ping(PingReply reply) override {
    record("ping");
    onPing(std::move(reply));
  }
  void store(std::string userName, StatusReply reply) override {
    record("install " + userName);
    onInstall(std::move(userName), std::move(reply));
  }
  void clear(StatusReply reply) override {
    record("remove");
    onRemove(std::move(reply));
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Held strongly, as the product's service holds its connection.
  std::shared_ptr<Connection> connection;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

inline std::string frameBytes(const wire::Frame& frame) {
  std::string bytes;
  if (!wire::encode(frame, bytes)) std::abort();
  return bytes;
}

inline wire::Frame callFrame(std::uint64_t id, std::string selector,
                             std::vector<wire::Value> values = {}) {
  return {wire::Kind::Call, id, std::move(selector), std::move(values)};
}

// A plain socket to the path, for speaking raw bytes to a listener.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& path) {
    std::error_code error;
    fd_ = detail::connectTo(path, error);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_.valid(); }
  bool send(std::string_view bytes) const { return detail::sendAll(fd_.get(), bytes); }
  void endWriting() const { (void)::shutdown(fd_.get(), SHUT_WR); }
  // Everything until the peer ends the stream (or patience runs out: nullopt).
  std::optional<std::string> readToEnd() const {
    timeval limit{.tv_sec = std::chrono::seconds(kPatience).count(), .tv_usec = 0};
    (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string all;
    std::byte chunk[4096];
    for (;;) {
      const ssize_t n = detail::receiveSome(fd_.get(), chunk);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return all;
      if (n < 0) return std::nullopt;
      all.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    }
  }
  int fd() const { return fd_.get(); }

 private:
  posix::UniqueFd fd_;
};

// A second process running xpc_test_peer; killed and reaped when it goes.
class Peer {
 public:
  // passAs3 >= 0: handed over as descriptor 3 with the check-in variables for `name`.
  Peer(std::vector<std::string> arguments, int passAs3 = -1, const std::string& name = {}) {
    posix::ProcessRequest request;
    request.executable = KAVREL_XPC_TEST_PEER;
    request.arguments = {request.executable};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.standardInput = posix::Stream::piped();
    request.standardError = posix::Stream::inherited();
    if (passAs3 >= 0) {
      request.environment = {"LISTEN_FDS=1", "LISTEN_FDNAMES=" + name};
      request.passedDescriptors = {passAs3};
      request.listenPidOfChild = true;
    }
    std::string failure;
    child_ = posix::start(request, failure);
    if (!child_) std::abort();
    // readLine waits for each byte.
    const int output = child_->output().get();
    if (::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) & ~O_NONBLOCK) != 0) std::abort();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return child_->pid(); }
  // One line of its standard output, without the line end; nullopt when it ended first.
  std::optional<std::string> readLine() {
    std::string line;
    char c;
    while (::read(child_->output().get(), &c, 1) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::nullopt;
  }
  void killAndReap() { (void)child_->kill(); }
  // Closes its standard input and waits for its exit status.
  int finish() {
    child_->input().reset();
    return child_->wait();
  }

 private:
  std::optional<posix::Child> child_;
};

}  // namespace kavrel::xpc::testing
