#pragma once

// Where the requests that run a tool (pmset, visudo) run: on threads of their own, never on
// the IPC runtime's, so that a tool's run holds no runtime thread and one user's flood of
// such requests cannot keep another's ping, or their check, waiting. Each user has at most
// `perUser` of them in flight; that user's further requests wait their turn, in order,
// while other users' go ahead. The requests of one connection run one after another, in the
// order they came, as they did when each held the runtime thread that delivered it.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>

namespace kavrel::helper {

class ToolRuns {
 public:
  struct Limits {
    std::size_t perUser = 2;  // measured: two keep another user's ping near its quiet time
    std::size_t total = 16;   // threads at most, whatever the number of users
    // Requests a connection may have waiting; a client that pipelines more is flooding.
    std::size_t waitingPerConnection = 16;
  };

  static std::shared_ptr<ToolRuns> create(Limits limits);
  static std::shared_ptr<ToolRuns> create() { return create(Limits{}); }

  // One connection's requests, for the user `user`.
  class Queue {
   public:
    enum Bound { unlessFlooding, always };
    // Queues `work`, to run on a tool thread once the connection's earlier requests are
    // done and its user has a place. unlessFlooding: false, and nothing queued, when the
    // connection already has waitingPerConnection requests waiting.
    bool submit(std::function<void()> work, Bound bound);

    struct State;
    explicit Queue(std::shared_ptr<State> state) : state_(std::move(state)) {}

   private:
    std::shared_ptr<State> state_;
  };

  Queue queueFor(uid_t user);

  // Requests in flight and threads now; for tests.
  std::size_t running() const;
  std::size_t threads() const;

  struct Shared;
  explicit ToolRuns(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kavrel::helper
