/*
 * Checks the prompt's process lookups and its per-asker try count against the real system, with
 * forked children, the live process table and records in a temporary folder. The lookup tests
 * build a small family of processes and compare what is found with the pids that fork returned.
 * The record tests hand a folder and an asker to TryRecord::open, count through one object and
 * read the total back through a new one, so the count has to survive on disk.
 */
#include "platform/servicemanagement/security_agent/prompt_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/posix/io.h"
#include "platform/posix/temporary_folder.h"

namespace kavrel::servicemanagement {
namespace {

using posix::testing::TemporaryFolder;

// Pid and start time together name an asker, and a record's file name is made of both. The pidfd
// stays as constructed, which is enough for TryRecord here but not for code that waits on the
// process.
HeldProcess self() {
  HeldProcess held;
  held.pid = ::getpid();
  held.startTime = processStart(::getpid())->startTime;
  return held;
}

TEST(ProcessStart, ReadsParentAndStartTimeUntilTheProcessIsGone) {
  const std::optional<ProcessStart> mine = processStart(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->parent, ::getppid());
  EXPECT_GT(mine->startTime, 0U);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that has exited but is not yet reaped still has a process entry, so the lookup is
  // tried only after waitpid.
  EXPECT_FALSE(processStart(child));
  EXPECT_FALSE(processStart(0));
  EXPECT_FALSE(processStart(-1));
}

// A prompt started by an asker that this test started: the asker is its parent, this test
// the requester, and the requester's pidfd turns readable when it ends.
TEST(IdentifyRequester, HoldsTheParentAndItsParent) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t asker = ::fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    const pid_t prompt = ::fork();
    if (prompt == 0) {
      const std::optional<Requester> found = identifyRequester();
      pid_t pids[2] = {found ? found->asker.pid : -1, found ? found->requester.pid : -1};
      static_cast<void>(::write(report[1], pids, sizeof pids));
      _exit(0);
    }
    // The asker has to outlive the prompt's lookup: had it exited first, the prompt would have
    // been given another parent.
    int status = 0;
    ::waitpid(prompt, &status, 0);
    _exit(0);
  }
  ::close(report[1]);
  pid_t pids[2] = {0, 0};
  // With this process's write end closed, a prompt that dies without writing gives end of file
  // here instead of a hang.
  ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(asker, &status, 0), asker);
  EXPECT_EQ(pids[0], asker);
  EXPECT_EQ(pids[1], ::getpid());
}

TEST(TryRecord, CountsTheTriesOfOneAsker) {
  TemporaryFolder temporary;
  const std::string folder = temporary.path("records");
  const HeldProcess asker = self();
  std::optional<TryRecord> first = TryRecord::open(folder, asker);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->earlierTries(), 0);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  ASSERT_TRUE(first->countTry());

  std::optional<TryRecord> second = TryRecord::open(folder, asker);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->earlierTries(), 1);
  ASSERT_TRUE(second->countTry());
  EXPECT_EQ(TryRecord::open(folder, asker)->earlierTries(), 2);

  // Another asker, or the same pid started anew, starts from nothing.
  HeldProcess other = self();
  ++other.startTime;
  EXPECT_EQ(TryRecord::open(folder, other)->earlierTries(), 0);
}

TEST(TryRecord, ForgetsAskersThatHaveEndedAndIgnoresGarbage) {
  TemporaryFolder temporary;
  const std::string folder = temporary.path("records");
  ASSERT_TRUE(TryRecord::open(folder, self()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string ended = folder + "/" + std::to_string(child) + ".1";
  ASSERT_FALSE(posix::writeFileAtomically(ended, "2", 0600));
  const std::string garbage =
      folder + "/" + std::to_string(::getpid()) + "." + std::to_string(self().startTime);
  // The name is that of this process's own record, but "many" is no number: it counts as 0 tries,
  // and the file stays because its asker still runs.
  ASSERT_FALSE(posix::writeFileAtomically(garbage, "many", 0600));

  const std::optional<TryRecord> record = TryRecord::open(folder, self());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->earlierTries(), 0);
  EXPECT_FALSE(std::filesystem::exists(ended));
  EXPECT_TRUE(std::filesystem::exists(garbage));
}

TEST(TryRecord, RefusesAFolderOthersCouldWriteOrALink) {
  TemporaryFolder temporary;
  const std::string open = temporary.folder("open");
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  EXPECT_FALSE(TryRecord::open(open, self()));

  const std::string target = temporary.folder("target");
  // The target gets the mode that open gives its own folders, so the link alone is left as the
  // reason to refuse.
  ASSERT_EQ(::chmod(target.c_str(), 0700), 0);
  const std::string link = temporary.path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(TryRecord::open(link, self()));

  EXPECT_FALSE(TryRecord::open(temporary.path("missing/below"), self()));
}

TEST(IsAdministrator, RootAlwaysIs) {
  EXPECT_TRUE(isAdministrator(0));
}

}  // namespace
}  // namespace kavrel::servicemanagement
