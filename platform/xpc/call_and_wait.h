#pragma once

// One call whose caller blocks for the answer, with a deadline: the runtime's one way for a
// thread to wait for a reply.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/xpc/connection.h"

namespace kavrel::xpc {
namespace detail {
// The caller's own thread reads the connection while it waits (Connection's friend).
struct CallingThread {
  // Makes a call whose reply this thread will read itself: the socket stays quiet in the
  // loop for it.
  template <class Send>
  static void send(Connection& connection, Send&& send) {
    struct Marked {
      explicit Marked(const Connection* c) : before(Connection::markBlockingCaller(c)) {}
      ~Marked() { (void)Connection::markBlockingCaller(before); }
      Marked(const Marked&) = delete;
      Marked& operator=(const Marked&) = delete;
      const Connection* const before;
    } marked(&connection);
    send();
  }
  static void read(Connection& connection, std::chrono::steady_clock::time_point deadline,
                   const std::function<bool()>& answered) {
    connection.readOnCallingThread(deadline, answered);
  }
};
}  // namespace detail

// The one answer a blocked caller waits for. Whichever handler gives it first (a call's
// reply or its error) sets the value; later ones are dropped. A handler may run after the
// caller has given up, so copies share the answer and it lives until the last one goes.
template <class T>
class AwaitedReply {
 public:
  AwaitedReply() : state_(std::make_shared<State>()) {}

  void operator()(T value) const {
    std::lock_guard lock(state_->mutex);
    if (state_->value) return;
    state_->value.emplace(std::move(value));
    state_->given.notify_all();
  }

  // Whether it has been given, without waiting.
  bool given() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }

  // Waits until the answer is given or the deadline passes, on the monotonic clock: the
  // answer, or nullopt when the deadline came first. An answer racing the deadline is read
  // if it was given first.
  std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    state_->given.wait_until(lock, deadline, [&] { return state_->value.has_value(); });
    return state_->value;
  }
  // The same, until `limit` from now.
  std::optional<T> waitFor(std::chrono::duration<double> limit) const {
    return waitUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable given;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

// Sends one call and waits for its answer, reading the reply on the calling thread. `send(proxy,
// answer)` makes the call through the proxy for P, with a reply handler that gives `answer` its
// value; an error of the call gives it onError(error). The wait ends at the answer or `limit` after
// `send` has returned, whichever comes first: nullopt then, and at once when the connection offers
// no proxy for P (nothing is sent). The connection is left as it is; a late answer goes nowhere.
template <class P, class T, class Send>
std::optional<T> callAndWait(Connection& connection, std::chrono::duration<double> limit,
                             std::function<T(const Error&)> onError, Send send) {
  const AwaitedReply<T> answer;
  const std::shared_ptr<P> proxy = connection.remoteObjectProxyWithErrorHandler<P>(
      [answer, onError = std::move(onError)](const Error& error) { answer(onError(error)); });
  if (!proxy) return std::nullopt;
  detail::CallingThread::send(connection, [&] { send(*proxy, answer); });
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  // The reply is read, and its handler run, on this thread, which would only wait otherwise:
  // no loop thread wakes for it and hands it over. When another thread holds the socket,
  // the answer comes from there.
  detail::CallingThread::read(connection, deadline, [&answer] { return answer.given(); });
  return answer.waitUntil(deadline);
}

}  // namespace kavrel::xpc
