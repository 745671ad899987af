#include "platform/posix/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/posix/temporary_folder.h"

namespace kavrel::posix {
namespace {

class IoTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return folder_.path(name); }
  const testing::TemporaryFolder folder_;
};

TEST_F(IoTest, WritesAtomicallyWithTheModeAndReadsBack) {
  ASSERT_FALSE(writeFileAtomically(path("f"), "old", 0644));
  ASSERT_FALSE(writeFileAtomically(path("f"), "new text", 0600));
  std::string text;
  ASSERT_FALSE(readFile(path("f"), text, 100));
  EXPECT_EQ(text, "new text");
  struct stat st {};
  ASSERT_EQ(::stat(path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}),
            1);  // no leftovers
  EXPECT_EQ(readFile(path("f"), text, 3), std::errc::file_too_large);
  EXPECT_EQ(readFile(path("none"), text, 3), std::errc::no_such_file_or_directory);
  EXPECT_EQ(readFile(folder_.path(), text, 3), std::errc::invalid_argument);
  EXPECT_TRUE(writeFileAtomically(path("no/such/folder"), "x", 0644));
}

TEST_F(IoTest, ReadsWholeFilesAndPipesUpToTheLimit) {
  std::string large(100000, 'x');
  large[large.size() - 1] = 'y';
  ASSERT_FALSE(writeFileAtomically(path("large"), large, 0644));
  UniqueFd file(::open(path("large").c_str(), O_RDONLY | O_CLOEXEC));
  std::string read;
  ASSERT_FALSE(readAll(file.get(), read, large.size()));
  EXPECT_EQ(read, large);
  file.reset(::open(path("large").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(readAll(file.get(), read, large.size() - 1), std::errc::file_too_large);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  ASSERT_FALSE(writeAll(writer.get(), "through a pipe"));
  writer.reset();
  ASSERT_FALSE(readAll(reader.get(), read, 14));
  EXPECT_EQ(read, "through a pipe");
}

TEST_F(IoTest, MakesNestedFoldersAndAcceptsExistingOnes) {
  EXPECT_FALSE(makeDirectories(path("a/b/c"), 0755));
  EXPECT_FALSE(makeDirectories(path("a/b/c"), 0755));
  ASSERT_FALSE(writeFileAtomically(path("file"), "", 0644));
  EXPECT_EQ(makeDirectories(path("file"), 0755), std::errc::not_a_directory);
  EXPECT_TRUE(makeDirectories(path("file/below"), 0755));
}

TEST_F(IoTest, OpensCloseOnExecAndClosesOnce) {
  UniqueFd fd = openAt(AT_FDCWD, path("f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_FALSE(writeAll(fd.get(), "text"));
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(fd.close());
  EXPECT_FALSE(openAt(AT_FDCWD, path("none").c_str(), O_RDONLY));
  EXPECT_EQ(errno, ENOENT);
}

TEST(PidfdTest, TellsWhetherTheProcessIsAlive) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  UniqueFd pidfd(pidfdOpen(child));
  ASSERT_TRUE(pidfd);
  EXPECT_EQ(::fcntl(pidfd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(pidfdSendSignal(pidfd.get(), 0), 0);
  ASSERT_EQ(pidfdSendSignal(pidfd.get(), SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_NE(pidfdSendSignal(pidfd.get(), 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kavrel::posix
