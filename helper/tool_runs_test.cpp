/*
 * Checks how ToolRuns shares its threads out: places per user, order within a connection, the
 * bound on waiting requests and the total number of threads. The submitted work blocks inside a
 * Gate, so a test holds requests in flight for as long as it needs and looks at what else has
 * started meanwhile. Work keeps a plain pointer to its gate, so a test releases every name it
 * queued and waits for finishedCount before the gate goes out of scope.
 */
#include "helper/tool_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kavrel::helper {
namespace {

// Bounds a wait that would otherwise hang; a wait whose condition comes true returns at once.
constexpr auto limit = std::chrono::seconds(30);

// Work that says when it started and waits until the test lets it end.
class Gate {
 public:
  // Waiting gives up mutex_, so several works can be blocked here together, and running_ counts
  // them. Released names are kept, so one released before its work starts passes straight through;
  // names must therefore differ within a test.
  std::function<void()> work(std::string name) {
    return [this, name = std::move(name)] {
      std::unique_lock lock(mutex_);
      started_.push_back(name);
      ++running_;
      maximum_ = std::max(maximum_, running_);
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_.count(name) != 0; });
      --running_;
      finished_.push_back(name);
      changed_.notify_all();
    };
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    released_.insert(name);
    changed_.notify_all();
  }
  // Waits until exactly these have started, in any order; false after the limit.
  bool startedAre(std::set<std::string> names) {
    // started_ only grows, so one start too many can never match again and the wait runs out.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::set<std::string>(started_.begin(), started_.end()) == names;
    });
  }
  bool finishedCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return finished_.size() == count; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  int maximum() {
    std::lock_guard lock(mutex_);
    return maximum_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_, finished_;
  std::set<std::string> released_;
  int running_ = 0;
  int maximum_ = 0;
};

using Queue = ToolRuns::Queue;

TEST(ToolRuns, AUserHasTwoInFlightAndTheRestWaitWhileOtherUsersGoAhead) {
  const auto runs = ToolRuns::create();
  Gate gate;
  std::vector<Queue> bob;
  // A queue each, so that the user's limit of two holds back bob2 and bob3, not the order within a
  // connection.
  for (int i = 0; i < 4; ++i) bob.push_back(runs->queueFor(502));
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(bob[i].submit(gate.work("bob" + std::to_string(i)), Queue::unlessFlooding));
  }
  ASSERT_TRUE(gate.startedAre({"bob0", "bob1"}));
  Queue alice = runs->queueFor(501);
  ASSERT_TRUE(alice.submit(gate.work("alice"), Queue::unlessFlooding));
  ASSERT_TRUE(gate.startedAre({"bob0", "bob1", "alice"}));
  EXPECT_EQ(runs->running(), 3u);

  // Bob's next one goes in when one of his ends, in the order they came.
  gate.release("bob1");
  ASSERT_TRUE(gate.startedAre({"bob0", "bob1", "alice", "bob2"}));
  for (const char* name : {"bob0", "alice", "bob2", "bob3"}) gate.release(name);
  ASSERT_TRUE(gate.finishedCount(5));
  // bob3 needs a place that bob0 or bob2 gives up, and by then all the others have started.
  EXPECT_EQ(gate.started().back(), "bob3");
}

TEST(ToolRuns, AConnectionsRequestsRunOneAfterAnotherInOrder) {
  const auto runs = ToolRuns::create();
  Gate gate;
  Queue connection = runs->queueFor(501);
  for (const char* name : {"first", "second", "third"}) {
    ASSERT_TRUE(connection.submit(gate.work(name), Queue::unlessFlooding));
  }
  ASSERT_TRUE(gate.startedAre({"first"}));
  gate.release("first");
  ASSERT_TRUE(gate.startedAre({"first", "second"}));
  gate.release("second");
  ASSERT_TRUE(gate.startedAre({"first", "second", "third"}));
  gate.release("third");
  ASSERT_TRUE(gate.finishedCount(3));
  EXPECT_EQ(gate.started(), (std::vector<std::string>{"first", "second", "third"}));
  // The user has a second place free, so only the connection's own order keeps this at one.
  EXPECT_EQ(gate.maximum(), 1);
}

TEST(ToolRuns, AConnectionThatPipelinesTooManyIsRefusedButTheGiveBackIsNot) {
  ToolRuns::Limits limits;
  limits.waitingPerConnection = 2;
  const auto runs = ToolRuns::create(limits);
  Gate gate;
  Queue connection = runs->queueFor(501);
  ASSERT_TRUE(connection.submit(gate.work("running"), Queue::unlessFlooding));
  // Once started, this request no longer counts as waiting. Without this step it could still fill
  // one of the two places, and waiting2 would be refused.
  ASSERT_TRUE(gate.startedAre({"running"}));
  EXPECT_TRUE(connection.submit(gate.work("waiting1"), Queue::unlessFlooding));
  EXPECT_TRUE(connection.submit(gate.work("waiting2"), Queue::unlessFlooding));
  EXPECT_FALSE(connection.submit(gate.work("refused"), Queue::unlessFlooding));
  // Two are waiting already; `always` skips that check and makes it three.
  EXPECT_TRUE(connection.submit(gate.work("give-back"), Queue::always));
  for (const char* name : {"running", "waiting1", "waiting2", "give-back"}) gate.release(name);
  ASSERT_TRUE(gate.finishedCount(4));
  EXPECT_EQ(gate.started(),
            (std::vector<std::string>{"running", "waiting1", "waiting2", "give-back"}));
}

TEST(ToolRuns, NoMoreThanTheTotalRunAtOnceWhateverTheUsers) {
  ToolRuns::Limits limits;
  limits.total = 3;
  const auto runs = ToolRuns::create(limits);
  Gate gate;
  std::vector<Queue> queues;
  // Six users with one request each, so the limit per user never applies and only the total of
  // three does.
  for (uid_t user = 600; user < 606; ++user) queues.push_back(runs->queueFor(user));
  for (std::size_t i = 0; i < queues.size(); ++i) {
    ASSERT_TRUE(queues[i].submit(gate.work(std::to_string(i)), Queue::unlessFlooding));
  }
  ASSERT_TRUE(gate.startedAre({"0", "1", "2"}));
  EXPECT_LE(runs->threads(), 3u);
  for (int i = 0; i < 6; ++i) gate.release(std::to_string(i));
  ASSERT_TRUE(gate.finishedCount(6));
  EXPECT_EQ(gate.maximum(), 3);
}

}  // namespace
}  // namespace kavrel::helper
