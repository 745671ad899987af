/*
 * Checks the field lookup on a fixed text first, then on files of the running kernel. The fixed
 * text holds shapes the parser must tell apart, and the kernel's files are compared with what the
 * system calls say of this process.
 */
#include "platform/posix/proc_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kavrel::posix {
namespace {

// The last line has no newline, one value is missing, and Gid is separated by spaces instead of
// tabs.
const ProcStatus sample(
    "Name:\tsudo\n"
    "State:\tS (sleeping)\n"
    "Pid:\t4242\n"
    "PPid:\t17\n"
    "TracerPid:\t0\n"
    "Uid:\t1000\t0\t0\t0\n"
    "Gid:  20 20 20 20\n"
    "Bad:\t12a\n"
    "Empty:\n"
    "NoTab:7");

TEST(ProcStatus, FindsAFieldByItsWholeName) {
  EXPECT_EQ(sample.field("Name"), "sudo");
  EXPECT_EQ(sample.field("State"), "S (sleeping)");
  EXPECT_EQ(sample.field("Empty"), "");
  EXPECT_EQ(sample.field("NoTab"), "7");
  // "Pid" is neither "PPid" nor "TracerPid"; a line's start is no field's name.
  EXPECT_EQ(sample.number<pid_t>("Pid"), 4242);
  EXPECT_EQ(sample.number<pid_t>("PPid"), 17);
  // "Pi" starts the line "Pid:", but no colon follows it there, so it is no match.
  EXPECT_EQ(sample.field("Pi"), std::nullopt);
  EXPECT_EQ(sample.field("Missing"), std::nullopt);
}

TEST(ProcStatus, ANumberIsTheWholeFirstWord) {
  EXPECT_EQ(sample.number<uid_t>("Uid"), 1000u);  // the real uid, not the effective 0
  EXPECT_EQ(sample.number<gid_t>("Gid"), 20u);
  EXPECT_EQ(sample.number<int>("TracerPid"), 0);
  EXPECT_EQ(sample.number<int>("Bad"), std::nullopt);  // not 12
  // The field is there with an empty value, which is no number, so the result is the same as for a
  // missing one.
  EXPECT_EQ(sample.number<int>("Empty"), std::nullopt);
  EXPECT_EQ(sample.number<int>("Name"), std::nullopt);
  EXPECT_EQ(sample.number<int>("Missing"), std::nullopt);
}

TEST(ProcStatus, ReadsTheKernelsFiles) {
  const std::optional<ProcStatus> own = ProcStatus::of(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->number<pid_t>("Pid"), ::getpid());
  EXPECT_EQ(own->number<pid_t>("PPid"), ::getppid());
  EXPECT_EQ(own->number<uid_t>("Uid"), ::getuid());
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor stays open until this is read, since its fdinfo entry goes away with it.
  const std::optional<ProcStatus> info =
      ProcStatus::read(AT_FDCWD, ("/proc/self/fdinfo/" + std::to_string(fd)).c_str());
  ::close(fd);
  ASSERT_TRUE(info);
  // Nothing was read from the descriptor, so its offset is still 0.
  EXPECT_EQ(info->number<long>("pos"), 0);
  EXPECT_EQ(ProcStatus::read(AT_FDCWD, "/proc/self/no-such-file"), std::nullopt);
  // No process has a negative pid, so /proc/-1/status does not exist.
  EXPECT_EQ(ProcStatus::of(-1), std::nullopt);
}

}  // namespace
}  // namespace kavrel::posix
