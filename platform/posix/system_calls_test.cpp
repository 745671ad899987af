/*
 * Tests the injection through the wrappers, through code built on them, and under several threads.
 * The tests write single bytes to a pipe and compare which calls failed, and with which errno,
 * against the plan given to InjectedFailure. Each object is scoped, since a kind can hold only one
 * plan at a time.
 */
#include "platform/posix/system_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "platform/posix/io.h"
#include "platform/posix/test_pipe.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::posix {
namespace {

using posix::testing::Pipe;

TEST(SystemCallsTest, TheNthCallOfTheKindFailsWithTheErrorAndNoOther) {
  Pipe pipe;
  const InjectedFailure failure(Call::write, ENOSPC, 2, 2);
  std::vector<int> errors;
  for (int i = 0; i < 5; ++i) {
    errno = 0;
    errors.push_back(sys::write(pipe.write.get(), "x", 1) == 1 ? 0 : errno);
    // Other kinds go through untouched.
    EXPECT_EQ(sys::fsync(pipe.read.get()), -1);
    // EINVAL is what the real fsync gives for a pipe, so it shows that the call went through.
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(errors, (std::vector<int>{0, ENOSPC, ENOSPC, 0, 0}));
  EXPECT_EQ(failure.failed(), 2);
}

TEST(SystemCallsTest, NothingFailsOnceTheInjectionHasGone) {
  Pipe pipe;
  {
    // The third write is never reached here; a leftover plan would show up in the four writes
    // below.
    const InjectedFailure failure(Call::write, EIO, 3);
    EXPECT_EQ(failure.failed(), 0);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sys::write(pipe.write.get(), "x", 1), 1);
  const InjectedFailure again(Call::write, EIO);  // the kind is free for the next test
  EXPECT_EQ(sys::write(pipe.write.get(), "x", 1), -1);
}

TEST(SystemCallsTest, TheWrappersOfThisFolderAndItsCallersMeetTheSameFailure) {
  Pipe pipe;
  {
    const InjectedFailure failure(Call::write, ENOSPC);
    EXPECT_EQ(writeAll(pipe.write.get(), "text"), std::errc::no_space_on_device);
    EXPECT_EQ(failure.failed(), 1);
  }
  {
    const InjectedFailure failure(Call::close, EIO);
    // A duplicate is closed, so the pipe's own descriptor stays usable.
    UniqueFd other(::dup(pipe.write.get()));
    const int number = other.get();
    EXPECT_FALSE(other.close());
    EXPECT_EQ(errno, EIO);
    // The descriptor is gone anyway, as after a close that reports an error.
    EXPECT_EQ(::fcntl(number, F_GETFD), -1);
  }
  {
    const InjectedFailure failure(Call::pidfdOpen, EMFILE);
    EXPECT_EQ(pidfdOpen(::getpid()), -1);
    EXPECT_EQ(errno, EMFILE);
  }
  {
    const InjectedFailure failure(Call::startThread, EAGAIN);
    bool ran = false;
    EXPECT_FALSE(sys::startThread([&] { ran = true; }));
    EXPECT_EQ(errno, EAGAIN);
    // The wrapper returns before it creates a thread, so reading `ran` here cannot race.
    EXPECT_FALSE(ran);
  }
}

// Of 8 × 50 = 400 writes, 9 pass first and the next 25 fail, whichever threads make them. A step
// lost or taken twice between threads would change the count.
TEST(SystemCallsTest, ThreadsRacingForTheFailuresGetExactlyAsManyAsInjected) {
  Pipe pipe;
  const InjectedFailure failure(Call::write, EIO, 10, 25);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (sys::write(pipe.write.get(), "x", 1) != 1) {
          EXPECT_EQ(errno, EIO);
          ++failed;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 25);
  EXPECT_EQ(failure.failed(), 25);
}

}  // namespace
}  // namespace kavrel::posix
