/*
 * Drives EventLoop over pipes: a test watches read ends, writes a byte to make one readable and
 * calls runOnce with a timeout of 0, so that a round reports what is ready now without blocking.
 * Counters captured by reference record which handlers ran. The bytes are never read back, so a
 * written pipe stays readable until its test ends. The last test needs no loop and checks
 * timeoutUntil alone.
 */
#include "platform/launchd/event_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/posix/test_pipe.h"

namespace kavrel::launchd {
namespace {

using posix::testing::Pipe;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(EventLoop, RunsTheHandlersOfReadableDescriptorsUntilTheyAreUnwatched) {
  EventLoop loop;
  ASSERT_TRUE(loop.valid());
  Pipe ready, idle;
  int readyRuns = 0, idleRuns = 0;
  const std::uint64_t id = loop.watch(ready.read.get(), [&] { ++readyRuns; });
  ASSERT_NE(id, 0U);
  ASSERT_NE(loop.watch(idle.read.get(), [&] { ++idleRuns; }), 0U);
  ASSERT_EQ(::write(ready.write.get(), "x", 1), 1);
  ASSERT_TRUE(loop.runOnce(0));
  EXPECT_EQ(readyRuns, 1);
  EXPECT_EQ(idleRuns, 0);
  loop.unwatch(id);
  // The byte is still in the pipe, so a watch left in place would run its handler again here.
  ASSERT_TRUE(loop.runOnce(0));
  EXPECT_EQ(readyRuns, 1);
}

TEST(EventLoop, AHandlerUnwatchedByAnotherInTheSameRoundDoesNotRun) {
  EventLoop loop;
  Pipe first, second;
  // Declared before the handlers, which capture them by reference and read them only inside
  // runOnce, when both are set.
  std::uint64_t firstId = 0, secondId = 0;
  int runs = 0;
  // Whichever runs first unwatches the other, as dropping a client does.
  firstId = loop.watch(first.read.get(), [&] {
    ++runs;
    loop.unwatch(secondId);
  });
  secondId = loop.watch(second.read.get(), [&] {
    ++runs;
    loop.unwatch(firstId);
  });
  ASSERT_EQ(::write(first.write.get(), "x", 1), 1);
  ASSERT_EQ(::write(second.write.get(), "x", 1), 1);
  ASSERT_TRUE(loop.runOnce(0));
  EXPECT_EQ(runs, 1);
}

TEST(EventLoop, AHandlerMayUnwatchItself) {
  EventLoop loop;
  Pipe pipe;
  std::uint64_t id = 0;
  int runs = 0;
  id = loop.watch(pipe.read.get(), [&] {
    loop.unwatch(id);
    ++runs;  // the handler is still whole here
  });
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  ASSERT_TRUE(loop.runOnce(0));
  // Still readable, so a second run would show that the handler's own unwatch had not taken
  // effect.
  ASSERT_TRUE(loop.runOnce(0));
  EXPECT_EQ(runs, 1);
}

TEST(EventLoop, ADescriptorThatCannotBeWatchedGetsNoId) {
  EventLoop loop;
  EXPECT_EQ(loop.watch(-1, [] {}), 0U);
}

TEST(EventLoop, TheTimeoutIsTheTimeLeftRoundedUpWithinAMinute) {
  // A fixed now keeps the cases exact: an hour is 3600000 ms, cut to 60000.
  const Clock::time_point now{seconds(1000)};
  struct Case {
    const char* what;
    Clock::time_point deadline;
    int expected;
  };
  for (const Case& test : {
           Case{"no deadline", Clock::time_point::max(), -1},
           Case{"passed", now - seconds(1), 0},
           Case{"now", now, 0},
           Case{"a microsecond away", now + std::chrono::microseconds(1), 1},
           Case{"1.5 s away", now + milliseconds(1500), 1500},
           Case{"an hour away", now + seconds(3600), 60000},
       }) {
    EXPECT_EQ(timeoutUntil(test.deadline, now), test.expected) << test.what;
  }
}

}  // namespace
}  // namespace kavrel::launchd
