/*
 * Starts real programs, such as /bin/sh, /bin/cat and /usr/bin/env, and judges the launcher by
 * what they print, how they end and which error comes back. The helpers program and shell fill a
 * request, a test adjusts its fields, and then either runProcess gives the whole result or start
 * gives a Child that the test drives itself. Several tests change state of the whole test process,
 * such as descriptors 0 to 2, signal settings or the environment, because that is what a child
 * would inherit. They put it back before checking the run's result, as a failed ASSERT leaves the
 * test at once.
 */
#include "platform/posix/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/posix/io.h"
#include "platform/posix/temporary_folder.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::posix {
namespace {

// Streams keep the request's defaults, so a child reads /dev/null and both of its outputs are
// collected. The environment replaces the test process's own; KAVREL_TEST is there for a child to
// echo, as proof that it arrived.
ProcessRequest program(std::string path, std::vector<std::string> arguments) {
  ProcessRequest request;
  request.executable = std::move(path);
  request.arguments = std::move(arguments);
  request.environment = {"PATH=/usr/bin:/bin", "KAVREL_TEST=given"};
  return request;
}

// The whole command is one argument after -c, so the shell under test does the splitting and
// expanding, not the launcher. argv[0] is "sh" while the executable stays an absolute path, which
// start insists on.
ProcessRequest shell(const std::string& command) {
  return program("/bin/sh", {"sh", "-c", command});
}

// A Linux pipe holds 65536 bytes by default, so a runner that read standard output to its end
// before touching standard error would hang: the child would be stuck writing its 300000 bytes
// there and never close the first pipe.
TEST(ProcessTest, CollectsBothStreamsAndTheStatus) {
  std::string failure;
  // More than a pipe holds on both streams: neither may block the child.
  const std::optional<ProcessResult> result = runProcess(
      shell(
          "head -c 200000 /dev/zero; head -c 300000 /dev/zero >&2; echo \"$KAVREL_TEST\"; exit 3"),
      failure);
  ASSERT_TRUE(result) << failure;
  EXPECT_EQ(result->status, 3);
  // The expected value is built as a std::string with a length, since a C string would end at the
  // first zero byte.
  EXPECT_EQ(result->standardOutput, std::string(200000, '\0') + "given\n");
  EXPECT_EQ(result->standardError, std::string(300000, '\0'));
}

TEST(ProcessTest, ReportsASignalAs128AndItsNumber) {
  std::string failure;
  // $$ is the shell's own pid, so the direct child dies by the signal instead of exiting with a
  // status; 128 + 9 gives 137.
  const std::optional<ProcessResult> result = runProcess(shell("kill -9 $$"), failure);
  ASSERT_TRUE(result) << failure;
  EXPECT_EQ(result->status, 128 + 9);
}

TEST(ProcessTest, PassesOnlyTheStandardDescriptorsAndTheGivenInput) {
  const testing::TemporaryFolder folder;
  const UniqueFd input(::open(folder.file("in", "from the file").c_str(), O_RDONLY));
  ASSERT_TRUE(input);
  // Without O_CLOEXEC exec alone would keep this descriptor open, and the same goes for input
  // under its original number. If both got through, ls would list 6 entries instead of 4.
  const UniqueFd leaked(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(leaked);
  // The input file has no newline at its end, so the count from wc follows it directly: "from the
  // file4".
  ProcessRequest request = shell("cat; ls /proc/self/fd | wc -l; pwd");
  request.standardInput = Stream::from(input.get());
  request.workingDirectory = folder.path();
  std::string failure;
  const std::optional<ProcessResult> result = runProcess(request, failure);
  ASSERT_TRUE(result) << failure;
  // 0, 1, 2 and the descriptor ls reads its folder with.
  EXPECT_EQ(result->standardOutput, "from the file4\n" + folder.path() + "\n");
  const std::optional<ProcessResult> empty = runProcess(shell("cat"), failure);
  ASSERT_TRUE(empty) << failure;
  EXPECT_EQ(empty->standardOutput, "");  // /dev/null without an input
}

// Each failure says where it happened: before there was a child, or in the child while it
// set itself up, when the program never ran (the caller then knows the request cannot run).
TEST(ProcessTest, EveryFailureToStartIsReportedWithItsStep) {
  // The last three fields are what StartFailure must hold for the request; `what` only names the
  // case in a failure message.
  struct Case {
    const char* what;
    ProcessRequest request;
    bool inChild;
    const char* step;
    int error;
  };
  ProcessRequest badInput = shell("true");
  // INT_MAX lies beyond any descriptor a process can have open, and -1 below is negative, so EBADF
  // is certain for both whatever the test process has open.
  badInput.standardInput = Stream::from(INT_MAX);
  ProcessRequest badOutput = shell("true");
  badOutput.standardError = Stream::from(-1);
  ProcessRequest textOutput = shell("true");
  textOutput.standardOutput = Stream::of("an output cannot be a text");
  ProcessRequest badFolder = shell("true");
  badFolder.workingDirectory = "/no/such/folder";
  ProcessRequest outputNowhere = shell("true");
  outputNowhere.standardOutput = Stream::appendedTo("/no/such/folder/log");
  // Declared outside the loop because the script, the text file and the FIFO must still exist when
  // the cases run.
  const testing::TemporaryFolder folder;
  // Opening a FIFO nobody reads would block the caller, who waits for the exec.
  ASSERT_EQ(::mkfifo(folder.path("fifo").c_str(), 0600), 0);
  ProcessRequest unreadFifo = shell("true");
  // A non-blocking open for writing gives ENXIO when a FIFO has no reader, which is the error
  // expected for this case.
  unreadFifo.standardError = Stream::appendedTo(folder.path("fifo"));
  for (const Case& test : {
           // The exec cases differ in how far the kernel gets: no file gives ENOENT, a folder or a
           // file of mode 0644 gives EACCES (for root too, as no execute bit is set), and a 0755
           // file without a known format gives ENOEXEC. The last also shows that no shell is tried
           // in its place, as execvp would do.
           Case{"no such program", program("/no/such/program", {"program"}), true, "exec", ENOENT},
           Case{"a folder", program("/", {"/"}), true, "exec", EACCES},
           Case{"not executable", program(folder.file("script", "#!/bin/sh\n", 0644), {"script"}),
                true, "exec", EACCES},
           Case{"not a program", program(folder.file("text", "plain text\n", 0755), {"text"}), true,
                "exec", ENOEXEC},
           Case{"a relative path", program("bin/sh", {"sh"}), false, "start", EINVAL},
           Case{"no program name", program("/bin/sh", {}), false, "start", EINVAL},
           Case{"an input that is no descriptor", badInput, false, "start", EBADF},
           Case{"an output that is no descriptor", badOutput, false, "start", EBADF},
           Case{"a text as output", textOutput, false, "start", EINVAL},
           Case{"no such working folder", badFolder, true, "working directory", ENOENT},
           Case{"an output in no folder", outputNowhere, true, "output file", ENOENT},
           Case{"a FIFO nobody reads", unreadFifo, true, "output file", ENXIO},
       }) {
    // Fresh for each case, so values left by the one before cannot satisfy the checks.
    StartFailure failure;
    EXPECT_FALSE(start(test.request, failure)) << test.what;
    EXPECT_EQ(failure.inChild, test.inChild) << test.what;
    EXPECT_EQ(failure.step, test.step) << test.what;
    EXPECT_EQ(failure.text(), std::string(test.step) + ": " + errorText(test.error)) << test.what;
    // The same request through runProcess gives the error's text alone, without the "<step>: "
    // that StartFailure::text() puts in front.
    std::string text;
    EXPECT_FALSE(runProcess(test.request, text)) << test.what;
    EXPECT_EQ(text, errorText(test.error)) << test.what;
  }
}

TEST(ProcessTest, TheChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // What the caller set up for itself: an ignored SIGPIPE, a blocked SIGUSR1, a handler.
  struct sigaction ignore {
  }, previousPipe{}, handler{}, previousTerm{};
  // An ignored signal stays ignored across exec and a blocked one stays blocked, so the child has
  // to undo both itself. A handler is reset by exec in any case.
  ignore.sa_handler = SIG_IGN;
  handler.sa_handler = [](int) {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previousPipe), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &handler, &previousTerm), 0);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  std::string failure;
  const std::optional<ProcessResult> result = runProcess(
      program("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}), failure);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  ASSERT_TRUE(result) << failure;
  // Each field is a bit mask with signal n at bit n - 1. On x86 Linux a SIGUSR1 (10) still blocked
  // would show as 0000000000000200, and a SIGPIPE (13) still ignored as 0000000000001000.
  EXPECT_EQ(result->standardOutput, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ProcessTest, StreamsCanBeATextAFileOrTheCallersOwn) {
  const testing::TemporaryFolder folder;
  // Opened without O_APPEND: both children write through this one open file and share its offset.
  // The first leaves it at 12, after "to the file\n", and so the second continues there instead of
  // overwriting.
  const UniqueFd file(::open(folder.path("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  ProcessRequest request = shell("cat; echo to the file >&2");
  request.standardInput = Stream::of(std::string(300000, 'i'));  // more than a pipe holds
  request.standardError = Stream::from(file.get());
  std::string failure;
  const std::optional<ProcessResult> result = runProcess(request, failure);
  ASSERT_TRUE(result) << failure;
  EXPECT_EQ(result->standardOutput, std::string(300000, 'i'));
  // An output that is not piped leaves its string in the result empty.
  EXPECT_EQ(result->standardError, "");
  std::string written;
  ASSERT_FALSE(readFile(folder.path("out"), written, 100));
  EXPECT_EQ(written, "to the file\n");

  // An inherited output is this process's: here the file, put on descriptor 1 for the run.
  const UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved);
  ASSERT_EQ(::dup2(file.get(), STDOUT_FILENO), STDOUT_FILENO);
  ProcessRequest inherited = shell("echo inherited");
  inherited.standardOutput = Stream::inherited();
  const std::optional<ProcessResult> own = runProcess(inherited, failure);
  ::dup2(saved.get(), STDOUT_FILENO);
  // Checked once descriptor 1 is back in place, since a failure message printed earlier would have
  // gone into the file.
  ASSERT_TRUE(own) << failure;
  EXPECT_EQ(own->standardOutput, "");
  ASSERT_FALSE(readFile(folder.path("out"), written, 100));
  EXPECT_EQ(written, "to the file\ninherited\n");
}

TEST(ProcessTest, WorksWithTheCallersStandardDescriptorsClosed) {
  // The pipes then get descriptors 0 and up; putting them in place must not overwrite them.
  const UniqueFd savedInput(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  // The copy is at 3 or above and close-on-exec, so it neither fills the number about to be freed
  // nor reaches the child.
  ASSERT_TRUE(savedInput);
  ::close(STDIN_FILENO);
  ProcessRequest request = shell("cat; echo error >&2");
  request.standardInput = Stream::of("input\n");
  std::string failure;
  const std::optional<ProcessResult> result = runProcess(request, failure);
  ::dup2(savedInput.get(), STDIN_FILENO);
  ASSERT_TRUE(result) << failure;
  EXPECT_EQ(result->standardOutput, "input\n");
  EXPECT_EQ(result->standardError, "error\n");

  // A file appended to can then open on the very descriptor it is meant for.
  const testing::TemporaryFolder folder;
  const UniqueFd savedError(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(savedError);
  ::close(STDERR_FILENO);
  // dup2 of a descriptor onto itself does nothing and leaves a close-on-exec flag set. A log
  // opened at 2 with that flag would be closed by exec and the echo lost, unless the child handles
  // this case apart.
  ProcessRequest appended = shell("echo error >&2");
  appended.standardError = Stream::appendedTo(folder.path("log"));
  const std::optional<ProcessResult> logged = runProcess(appended, failure);
  ::dup2(savedError.get(), STDERR_FILENO);
  ASSERT_TRUE(logged) << failure;
  std::string text;
  ASSERT_FALSE(readFile(folder.path("log"), text, 100));
  EXPECT_EQ(text, "error\n");
}

TEST(ProcessTest, ADescendantHoldingThePipesDoesNotDelayTheResult) {
  // The grandchild keeps both outputs open until the test writes to the fifo, which it does
  // only after runProcess has returned; a runner that waited for the end of the pipes would
  // never return.
  const testing::TemporaryFolder folder;
  const std::string fifo = folder.path("release");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The path travels as $1 (the second "sh" is $0), so the shell does not parse it as code. The
  // subshell in the background inherits both pipes and blocks opening the FIFO, while its parent
  // exits with 4 at once.
  ProcessRequest request = program(
      "/bin/sh",
      {"sh", "-c", "echo out; echo err >&2; (read line <\"$1\"; echo late) & exit 4", "sh", fifo});
  std::string failure;
  const std::optional<ProcessResult> result = runProcess(request, failure);
  // Opening a FIFO for writing waits for a reader, here the subshell; the line then ends its read
  // and lets it finish.
  std::ofstream(fifo) << "done\n";
  ASSERT_TRUE(result) << failure;
  EXPECT_EQ(result->status, 4);
  EXPECT_EQ(result->standardOutput, "out\n");
  EXPECT_EQ(result->standardError, "err\n");
}

TEST(ProcessTest, AChildPastItsTimeoutIsKilled) {
  // exec turns the shell into sleep, so the kill hits the sleeping process itself and leaves no
  // grandchild behind for 600 seconds.
  ProcessRequest request = shell("echo started; exec sleep 600");
  request.timeout = std::chrono::milliseconds(200);
  std::string failure;
  const std::optional<ProcessResult> result = runProcess(request, failure);
  ASSERT_TRUE(result) << failure;
  // Running out of time is still a result, not a failure: the status is 128 + 9 = 137 and what was
  // printed before the kill is kept.
  EXPECT_EQ(result->status, 128 + SIGKILL);
  EXPECT_EQ(result->standardOutput, "started\n");
}

TEST(ProcessTest, RunsAsTheIdentityGiven) {
  ProcessRequest self = shell("id -u; id -g");
  // The empty group list is not applied either, because with matching ids nothing is changed;
  // setting groups would need privilege.
  self.identity = Identity{::geteuid(), ::getegid(), {}};
  std::string failure;
  const std::optional<ProcessResult> same = runProcess(self, failure);
  ASSERT_TRUE(same) << failure;  // one's own identity needs no privilege
  EXPECT_EQ(same->standardOutput,
            std::to_string(::geteuid()) + "\n" + std::to_string(::getegid()) + "\n");

  const testing::TemporaryFolder folder;
  ::chmod(folder.path().c_str(), 0700);
  ProcessRequest other = shell("id -u; id -g; id -G");
  other.identity = Identity{65534, 65534, {65534}};
  other.workingDirectory = folder.path();  // entered as the identity, which may not
  // Without root the change of identity itself is refused, so the error is EPERM and the folder is
  // not reached.
  if (::geteuid() != 0) {
    EXPECT_FALSE(runProcess(other, failure));
    EXPECT_EQ(failure, errorText(EPERM));
    return;
  }
  // As root the identity is taken first and the 0700 folder then refuses it with EACCES. Had the
  // folder been entered before the change, root would have got in and the run would have
  // succeeded.
  EXPECT_FALSE(runProcess(other, failure));
  EXPECT_EQ(failure, errorText(EACCES));
  other.workingDirectory = "/";
  const std::optional<ProcessResult> nobody = runProcess(other, failure);
  ASSERT_TRUE(nobody) << failure;
  // The single group from id -G shows that root's supplementary groups are gone as well.
  EXPECT_EQ(nobody->standardOutput, "65534\n65534\n65534\n");
}

TEST(ProcessTest, AStartedChildTalksThroughItsPipesAndIsKilledWhenDropped) {
  ProcessRequest request = program("/bin/cat", {"cat"});
  request.standardInput = Stream::piped();
  std::string failure;
  std::optional<Child> child = start(request, failure);
  ASSERT_TRUE(child) << failure;
  ASSERT_GE(child->pidfd(), 0);
  ASSERT_FALSE(writeAll(child->input().get(), "echoed\n"));
  // cat ends only at the end of its input. With this end left open it would keep its output open
  // too, and the loop below would wait for ever.
  child->input().reset();
  std::string echoed;
  for (;;) {
    pollfd ready{child->output().get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, -1), 1);
    char buffer[64];
    const ssize_t n = ::read(child->output().get(), buffer, sizeof buffer);
    // The output end is non-blocking, so a read with nothing there gives EAGAIN and goes back to
    // poll; 0 means the last writer has closed the pipe.
    if (n < 0 && errno == EAGAIN) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    echoed.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(echoed, "echoed\n");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->wait(), -1);  // once only

  std::optional<Child> sleeper = start(program("/bin/sleep", {"sleep", "600"}), failure);
  ASSERT_TRUE(sleeper) << failure;
  const pid_t pid = sleeper->pid();
  // Were the child still running, the waitpid below would return 0, and were it dead but not
  // reaped, its pid; -1 with ECHILD rules out both.
  sleeper.reset();
  // Gone and reaped: no longer this process's child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// What socket activation needs: descriptors at 3 and up, in the order given, whatever
// numbers the caller had them at (one may sit at 3 already, where another is to go), and
// LISTEN_PID naming the child itself.
TEST(ProcessTest, PassesDescriptorsAtThreeAndUpWithTheChildsOwnPid) {
  const testing::TemporaryFolder folder;
  const UniqueFd first(::open(folder.file("first", "one").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd second(::open(folder.file("second", "two").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(first && second);
  // When 3 is free, the first goes there, to be passed at 4 while another takes 3.
  UniqueFd atThree(::fcntl(first.get(), F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(atThree);
  // The clash in numbers: with first at 3, the request is {second, 3}. Copying second onto 3 and
  // then 3 onto 4 would print "twotwo", as first would be overwritten before it was moved. If 3
  // was taken already, the copy landed higher and the plain descriptor serves.
  const int firstFd = atThree.get() == 3 ? atThree.get() : first.get();
  ProcessRequest request = shell("echo $LISTEN_PID $$; cat <&3; cat <&4; ls /proc/self/fd | wc -l");
  request.environment.push_back("LISTEN_PID=1");  // replaced, not kept beside
  request.passedDescriptors = {second.get(), firstFd};
  request.listenPidOfChild = true;
  request.standardOutput = Stream::piped();
  std::string failure;
  const std::optional<ProcessResult> result = runProcess(request, failure);
  ASSERT_TRUE(result) << failure;
  const std::string& out = result->standardOutput;
  const std::size_t space = out.find(' '), line = out.find('\n');
  ASSERT_NE(line, std::string::npos) << out;
  // For "123 123\n" space is 3 and line is 7, so the second number starts at 4 and is 7 - 3 - 1 =
  // 3 long.
  EXPECT_EQ(out.substr(0, space), out.substr(space + 1, line - space - 1)) << out;
  // 0, 1, 2, 3, 4 and the descriptor ls reads its folder with.
  EXPECT_EQ(out.substr(line + 1), "twoone6\n");

  // Any LISTEN_PID given is replaced: one, the child's, in the place of the first.
  ProcessRequest environment = program("/usr/bin/env", {"env"});
  environment.environment = {"A=1", "LISTEN_PID=1", "B=2", "LISTEN_PID=2"};
  environment.listenPidOfChild = true;
  // start instead of runProcess, because the expected output needs the child's pid and
  // ProcessResult does not carry one.
  std::optional<Child> child = start(environment, failure);
  ASSERT_TRUE(child) << failure;
  std::string printed;
  for (;;) {
    pollfd ready{child->output().get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, -1), 1);
    char buffer[256];
    const ssize_t n = ::read(child->output().get(), buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) continue;
    ASSERT_GE(n, 0);
    if (n == 0) break;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(printed, "A=1\nLISTEN_PID=" + std::to_string(child->pid()) + "\nB=2\n");
  EXPECT_EQ(child->wait(), 0);
}

TEST(ProcessTest, TheChildGetsItsSignalWhenTheStartingThreadEnds) {
  ProcessRequest request = program("/bin/sleep", {"sleep", "600"});
  request.parentDeathSignal = SIGTERM;
  std::string failure;
  std::optional<Child> child;
  // The parent-death signal follows the thread that forked, not the process, so ending this thread
  // is enough. join also makes `child` and `failure` ready to read here.
  std::thread([&] { child = start(request, failure); }).join();
  ASSERT_TRUE(child) << failure;
  // 128 + 15 = 143; without the signal this wait would last the full 600 seconds and return 0.
  EXPECT_EQ(child->wait(), 128 + SIGTERM);
}

TEST(ProcessTest, AppendsAsTheChildAndEntersTheFirstFolderItCan) {
  const testing::TemporaryFolder folder;
  const std::string log = folder.file("log", "earlier\n");
  ProcessRequest request = shell("pwd; echo to-error >&2; touch made");
  request.standardOutput = Stream::appendedTo(log);
  // Each stream opens the file for itself, so only appending keeps the second from writing at
  // offset 0 over "earlier\n".
  request.standardError = Stream::appendedTo(log);
  request.workingDirectory = folder.path("missing");
  request.fallbackDirectories = {folder.path("also-missing"), folder.path()};
  // touch asks for 0666, and 0666 with the bits of 0077 cleared is 0600, the mode checked below.
  // Finding the file in the folder also shows that relative paths start at the second fallback.
  request.fileCreationMask = 0077;
  std::string failure;
  const std::optional<ProcessResult> result = runProcess(request, failure);
  ASSERT_TRUE(result) << failure;
  EXPECT_EQ(result->status, 0);
  std::string text;
  ASSERT_FALSE(readFile(log, text, 4096));
  EXPECT_EQ(text, "earlier\n" + folder.path() + "\nto-error\n");
  struct stat made {};
  ASSERT_EQ(::stat(folder.path("made").c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600);

  request.fallbackDirectories = {folder.path("also-missing")};
  EXPECT_FALSE(runProcess(request, failure));
  EXPECT_EQ(failure, errorText(ENOENT));
  // A folder that can be entered, so the ENOENT that follows can only come from the output file.
  request.workingDirectory = "/";
  request.standardOutput = Stream::appendedTo(folder.path("missing") + "/log");
  EXPECT_FALSE(runProcess(request, failure));
  EXPECT_EQ(failure, errorText(ENOENT));
  // The output still points into the missing folder, yet EINVAL is reported: the input is refused
  // before the output is opened.
  request.standardInput = Stream::appendedTo(log);  // an input is read, not appended to
  EXPECT_FALSE(runProcess(request, failure));
  EXPECT_EQ(failure, errorText(EINVAL));
}

TEST(ProcessTest, ADisownedChildIsLeftToTheCaller) {
  std::string failure;
  std::optional<Child> child = start(program("/bin/sh", {"sh", "-c", "exit 7"}), failure);
  ASSERT_TRUE(child) << failure;
  const pid_t pid = child->disown();
  EXPECT_EQ(child->pid(), -1);
  child.reset();  // kills nothing
  int status = 0;
  // Getting the pid back shows that dropping the Child had not reaped it, and the status 7 that it
  // was not killed.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ProcessTest, EnvironmentWithReplacesOrAdds) {
  ::setenv("KAVREL_PROCESS_TEST", "old", 1);
  const std::vector<std::string> replaced = environmentWith("KAVREL_PROCESS_TEST", "new");
  EXPECT_EQ(std::count(replaced.begin(), replaced.end(), "KAVREL_PROCESS_TEST=new"), 1);
  EXPECT_EQ(std::count(replaced.begin(), replaced.end(), "KAVREL_PROCESS_TEST=old"), 0);
  // Equal sizes mean the entry was replaced in the copy, not added beside the old one.
  EXPECT_EQ(replaced.size(), currentEnvironment().size());
  const std::vector<std::string> several =
      environmentWith({"KAVREL_PROCESS_TEST=a", "KAVREL_PROCESS_OTHER=b"});
  // One name was set already and one was not, so two entries add just one. The process's own
  // environment stays as it was, or the sizes would match.
  EXPECT_EQ(several.size(), currentEnvironment().size() + 1);
  EXPECT_EQ(std::count(several.begin(), several.end(), "KAVREL_PROCESS_TEST=a"), 1);
  EXPECT_EQ(std::count(several.begin(), several.end(), "KAVREL_PROCESS_OTHER=b"), 1);
  ::unsetenv("KAVREL_PROCESS_TEST");
  EXPECT_EQ(environmentWith("KAVREL_PROCESS_TEST", "x").size(), currentEnvironment().size() + 1);
}

}  // namespace
}  // namespace kavrel::posix
