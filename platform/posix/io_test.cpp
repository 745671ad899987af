/*
 * Runs the helpers of io.h against the real kernel: files in a temporary folder, a pipe, a socket
 * pair and a forked child. A std::error_code is true when it holds an error, so ASSERT_FALSE
 * around a call means that it succeeded. The atomic write tests also count the folder's entries,
 * since an auxiliary file left behind shows up only there. Where errno is checked, the check comes
 * right after the call that sets it.
 */
#include "platform/posix/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/posix/temporary_folder.h"

namespace kavrel::posix {
namespace {

// The framework makes a new fixture object for each test, so each starts with its own folder and
// can rely on exact entry counts.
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
  // The file had mode 0644 from the first write. 0600 here shows that a replacement brings its own
  // mode instead of keeping the old one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}),
            1);  // no leftovers
  // "new text" is 8 bytes, over the limit of 3, so this must fail rather than return a prefix.
  EXPECT_EQ(readFile(path("f"), text, 3), std::errc::file_too_large);
  EXPECT_EQ(readFile(path("none"), text, 3), std::errc::no_such_file_or_directory);
  EXPECT_EQ(readFile(folder_.path(), text, 3), std::errc::invalid_argument);
  // The auxiliary file goes beside the target, so a missing parent folder already fails its
  // creation.
  EXPECT_TRUE(writeFileAtomically(path("no/such/folder"), "x", 0644));
}

// The text is long enough to need more than one read with any modest buffer, and its last byte
// differs, so a lost or repeated piece changes the result.
TEST_F(IoTest, ReadsWholeFilesAndPipesUpToTheLimit) {
  std::string large(100000, 'x');
  large[large.size() - 1] = 'y';
  ASSERT_FALSE(writeFileAtomically(path("large"), large, 0644));
  UniqueFd file(::open(path("large").c_str(), O_RDONLY | O_CLOEXEC));
  std::string read;
  // The limit is inclusive: 100000 bytes pass with a limit of 100000 and fail with 99999 below.
  ASSERT_FALSE(readAll(file.get(), read, large.size()));
  EXPECT_EQ(read, large);
  file.reset(::open(path("large").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(readAll(file.get(), read, large.size() - 1), std::errc::file_too_large);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  ASSERT_FALSE(writeAll(writer.get(), "through a pipe"));
  // readAll goes on until end of file, which a pipe gives only once its last write end is closed.
  // Without this the next call would block forever.
  writer.reset();
  ASSERT_FALSE(readAll(reader.get(), read, 14));
  // The text is exactly 14 bytes, the limit. The string was used for the large file before, so
  // equality also shows that old content is not kept in front.
  EXPECT_EQ(read, "through a pipe");
}

TEST_F(IoTest, AtomicWriteKeepsOrReplacesButNeverFollowsWhatIsThere) {
  const std::string existing = folder_.file("existing", "keep", 0644);
  const std::string target = folder_.file("target", "untouched", 0644);
  ASSERT_EQ(::symlink(target.c_str(), path("link").c_str()), 0);
  EXPECT_EQ(writeFileAtomically(existing, "new", 0440, FileOwner{0, 0}, Existing::keep),
            std::errc::file_exists);
  // The link itself counts as something at the path, so keeping refuses it without looking at
  // where it leads.
  EXPECT_EQ(writeFileAtomically(path("link"), "new", 0440, FileOwner{0, 0}, Existing::keep),
            std::errc::file_exists);
  std::string text;
  ASSERT_FALSE(readFile(existing, text, 100));
  EXPECT_EQ(text, "keep");
  ASSERT_FALSE(readFile(target, text, 100));
  EXPECT_EQ(text, "untouched");
  // Replacing a link replaces the link, not the file it leads to.
  ASSERT_FALSE(writeFileAtomically(path("link"), "replaced", 0640));
  ASSERT_FALSE(readFile(target, text, 100));
  EXPECT_EQ(text, "untouched");
  struct stat st {};
  // lstat, because stat would follow a link that was still there and report its target as a
  // regular file.
  ASSERT_EQ(::lstat(path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The entries are existing, target and link. The two refused writes and the replacement left no
  // auxiliary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 3);

  // The process's own ids, which it may set on its own file without privileges.
  ASSERT_FALSE(writeFileAtomically(path("new"), "content", 0440,
                                   FileOwner{::geteuid(), ::getegid()}, Existing::keep));
  ASSERT_FALSE(readFile(path("new"), text, 100));
  EXPECT_EQ(text, "content");
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  // The mask covers the set-id and sticky bits too. A mode without write permission does not
  // hinder the writing, which goes through a descriptor that is already open.
  EXPECT_EQ(st.st_mode & 07777, 0440u);
}

TEST_F(IoTest, FailedAtomicWriteLeavesNothing) {
  EXPECT_TRUE(writeFileAtomically(path("missing/out"), "x", 0644));
  const std::string taken = folder_.folder("taken");
  folder_.file("taken/inside", "keep");
  // A file cannot be renamed over a folder, so this fails at the last step, when the auxiliary
  // file is already written. The count of 1 below shows that it was removed again.
  EXPECT_EQ(writeFileAtomically(taken, "x", 0644), std::errc::is_a_directory);
  EXPECT_TRUE(std::filesystem::is_directory(taken));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
}

// The FIFO has no writer, so a plain blocking open for reading would hang the test instead of
// failing it.
TEST_F(IoTest, ReadsNoFifoAndBlocksOnNone) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::string text;
  EXPECT_EQ(readFile(path("fifo"), text, 10), std::errc::invalid_argument);
}

TEST(FileNames, UuidsAndAuxiliaryNames) {
  const std::string uuid = randomUuidText();
  EXPECT_TRUE(isUuidText(uuid));
  EXPECT_NE(uuid, randomUuidText());
  // The third group starts with 8, not 4: the check is of the form alone, not of the version that
  // randomUuidText produces.
  EXPECT_TRUE(isUuidText("0123ABCD-4567-89EF-0123-456789ABCDEF"));
  // Each text breaks one rule: lower case, one digit short, one digit too many, a wrong separator,
  // a letter past F, and nothing at all.
  for (const char* text :
       {"0123abcd-4567-89ef-0123-456789abcdef", "0123ABCD-4567-89EF-0123-456789ABCDE",
        "0123ABCD-4567-89EF-0123-456789ABCDEF0", "0123ABCD+4567-89EF-0123-456789ABCDEF",
        "0123ABCG-4567-89EF-0123-456789ABCDEF", ""}) {
    EXPECT_FALSE(isUuidText(text)) << text;
  }
  EXPECT_TRUE(isAuxiliaryName(".rule." + uuid, "rule"));
  EXPECT_FALSE(isAuxiliaryName("rule." + uuid, "rule"));
  // The name between the dots must match whole: "rule" is only a prefix of "rules".
  EXPECT_FALSE(isAuxiliaryName(".rules." + uuid, "rule"));
  EXPECT_FALSE(isAuxiliaryName(".rule-" + uuid, "rule"));
  EXPECT_FALSE(isAuxiliaryName(".rule." + uuid + "x", "rule"));
}

TEST_F(IoTest, MakesNestedFoldersAndAcceptsExistingOnes) {
  EXPECT_FALSE(makeDirectories(path("a/b/c"), 0755));
  EXPECT_FALSE(makeDirectories(path("a/b/c"), 0755));
  ASSERT_FALSE(writeFileAtomically(path("file"), "", 0644));
  // An existing entry is accepted only when it is a folder.
  EXPECT_EQ(makeDirectories(path("file"), 0755), std::errc::not_a_directory);
  EXPECT_TRUE(makeDirectories(path("file/below"), 0755));
}

TEST_F(IoTest, OpensCloseOnExecAndClosesOnce) {
  UniqueFd fd = openAt(AT_FDCWD, path("f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  // The flags passed above do not include O_CLOEXEC, so it was openAt that added it.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_FALSE(writeAll(fd.get(), "text"));
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(fd.valid());
  // The first close gave the descriptor up. A second one must not reach the system, where the
  // number may by then belong to another file.
  EXPECT_FALSE(fd.close());
  EXPECT_FALSE(openAt(AT_FDCWD, path("none").c_str(), O_RDONLY));
  EXPECT_EQ(errno, ENOENT);
}

// Listing the folder takes a descriptor of its own, which is counted too. That adds the same to
// every count, so only the comparison of two counts means anything.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

TEST(ReceiveNamed, NamesTheWriterAndClosesOrHandsOverDescriptorsThatCameAlong) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const UniqueFd writer(ends[0]), reader(ends[1]);
  const int on = 1;
  // Set before anything is sent, so that the first message already names its writer.
  ASSERT_EQ(::setsockopt(reader.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  std::array<std::byte, 16> buffer{};

  ASSERT_EQ(::send(writer.get(), "hi", 2, 0), 2);
  NamedReceive plain = receiveNamed(reader.get(), buffer, 0);
  EXPECT_EQ(plain.size, 2);
  ASSERT_TRUE(plain.writer);
  // Both ends belong to this process, so the writer is the process itself.
  EXPECT_EQ(plain.writer->pid, ::getpid());
  EXPECT_FALSE(plain.carriedDescriptors);
  EXPECT_FALSE(plain.truncated);

  // A descriptor sent along is reported and does not stay open here.
  const UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  char byte = 'x';
  iovec data{.iov_base = &byte, .iov_len = 1};
  // CMSG_SPACE includes the padding after the descriptor, while cmsg_len below takes CMSG_LEN,
  // without it: 24 and 20 bytes on 64-bit Linux. The alignment lets the array be used as a
  // cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  const int sent = passed.get();
  std::memcpy(CMSG_DATA(rights), &sent, sizeof sent);
  // The result counts data bytes only. One byte goes along because a stream socket does not carry
  // descriptors without data.
  ASSERT_EQ(::sendmsg(writer.get(), &message, 0), 1);
  // Counted while the descriptor is in transit: the kernel holds it, but it has no number in this
  // process yet.
  const std::size_t before = openDescriptors();
  NamedReceive withRights = receiveNamed(reader.get(), buffer, 0);
  EXPECT_EQ(withRights.size, 1);
  EXPECT_TRUE(withRights.carriedDescriptors);
  EXPECT_EQ(openDescriptors(), before);

  // Unless the caller takes them: then they are its own, close-on-exec, the same file.
  ASSERT_EQ(::sendmsg(writer.get(), &message, 0), 1);
  std::vector<UniqueFd> taken;
  NamedReceive kept = receiveNamed(reader.get(), buffer, 0, &taken);
  EXPECT_EQ(kept.size, 1);
  EXPECT_TRUE(kept.carriedDescriptors);
  ASSERT_EQ(taken.size(), 1U);
  // Descriptor flags do not travel with the file, so close-on-exec was set on receipt, not
  // inherited from the sender's open.
  EXPECT_EQ(::fcntl(taken[0].get(), F_GETFD), FD_CLOEXEC);
  struct stat sentFile {
  }, takenFile{};
  ASSERT_EQ(::fstat(passed.get(), &sentFile), 0);
  ASSERT_EQ(::fstat(taken[0].get(), &takenFile), 0);
  EXPECT_EQ(takenFile.st_ino, sentFile.st_ino);
  // Closes the received descriptor, so that the count returns to what it was.
  taken.clear();
  EXPECT_EQ(openDescriptors(), before);

  // The queue is empty but the writer is still open, so this is neither data nor end of file.
  // Without MSG_DONTWAIT it would block.
  EXPECT_EQ(receiveNamed(reader.get(), buffer, MSG_DONTWAIT).size, -1);
  EXPECT_EQ(errno, EAGAIN);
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
  // A killed child that is not yet reaped still accepts signal 0. Only after this wait is ESRCH
  // certain.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_NE(pidfdSendSignal(pidfd.get(), 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace kavrel::posix
