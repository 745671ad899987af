#include "platform/launchd/job_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/launchd/job_plan.h"
#include "platform/posix/io.h"
#include "platform/posix/temporary_folder.h"
#include "platform/posix/test_pipe.h"

namespace kavrel::launchd {
namespace {

std::string linkOf(int fd) {
  std::array<char, 256> target{};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
  return size > 0 ? std::string(target.data(), static_cast<std::size_t>(size)) : "";
}

std::string contentOf(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Pipes without close-on-exec, as a descriptor launchd was given might be.
struct Pipe : posix::testing::Pipe {
  Pipe() : posix::testing::Pipe(0) {}
};

// A job that runs `script` in sh, with its output and errors in `folder`.
JobDescription shell(const std::string& script, const posix::testing::TemporaryFolder& folder) {
  JobDescription job;
  job.label = "com.kavrel.test";
  job.program = "/bin/sh";
  job.arguments = {"sh", "-c", script};
  job.standardOutPath = folder.path("out");
  job.standardErrorPath = folder.path("err");
  return job;
}

TEST(JobSpawn, TheJobGetsItsSocketsFromThreeOnWithItsOwnPidAndNothingElse) {
  posix::testing::TemporaryFolder folder;
  Pipe first, second, stray;
  JobDescription job = shell("", folder);
  job.program = "/bin/sleep";
  job.arguments = {"sleep", "60"};
  const pid_t pid =
      spawn(planJob(job, std::nullopt, {{"b", second.read.get()}, {"a", first.read.get()}})).pid;
  ASSERT_GT(pid, 0);
  // Looked at from here, once the child is sleep: a shell would open descriptors of its own.
  // The kernel names the new program before it closes the close-on-exec descriptors, so the
  // exec is over only when those are gone too; a descriptor that leaked stays to the deadline.
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::vector<std::string> expected{"0", "1", "2", "3", "4"};
  std::string environment;
  std::vector<std::string> fds;
  for (int i = 0; i < 6000; ++i) {
    fds.clear();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", error)) {
      fds.push_back(entry.path().filename());
    }
    std::sort(fds.begin(), fds.end());
    environment = contentOf(proc + "/environ");
    if (contentOf(proc + "/comm") == "sleep\n" && !environment.empty() && fds == expected) break;
    ::usleep(5000);
  }
  auto link = [&](int fd) {
    return std::filesystem::read_symlink(proc + "/fd/" + std::to_string(fd)).string();
  };
  const std::string stdinLink = link(0), thirdLink = link(3), fourthLink = link(4);
  ::kill(pid, SIGKILL);
  waitFor(pid);

  using namespace std::string_literals;
  EXPECT_EQ(environment,
            "LISTEN_FDNAMES=b:a\0LISTEN_FDS=2\0LISTEN_PID="s + std::to_string(pid) +
                "\0PATH=/usr/bin:/bin:/usr/sbin:/sbin\0XPC_SERVICE_NAME=com.kavrel.test\0"s);
  EXPECT_EQ(fds, expected);  // not the stray pipe
  EXPECT_EQ(stdinLink, "/dev/null");
  EXPECT_EQ(thirdLink, linkOf(second.read.get()));
  EXPECT_EQ(fourthLink, linkOf(first.read.get()));
}

TEST(JobSpawn, AMissingWorkingFolderFallsBackToTheRootAndTheUmaskIsLaunchds) {
  posix::testing::TemporaryFolder folder;
  JobDescription job = shell("pwd; umask", folder);
  job.workingDirectory = folder.path("gone");
  const mode_t previous = ::umask(077);
  const pid_t pid = spawn(planJob(job, std::nullopt, {})).pid;
  ::umask(previous);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_EQ(contentOf(folder.path("out")), "/\n0022\n");
}

// What keeps a job from running is launchd's to report, and the job's status is 78: the
// child never ran it, so it says nothing itself.
TEST(JobSpawn, AJobThatCannotBeSetUpIsReportedAsOneThatCannotRun) {
  posix::testing::TemporaryFolder folder;
  JobDescription missing = shell("", folder);
  missing.program = folder.path("missing");
  const SpawnOutcome notThere = spawn(planJob(missing, std::nullopt, {}));
  EXPECT_EQ(notThere.pid, -1);
  EXPECT_TRUE(notThere.cannotRun);
  EXPECT_EQ(notThere.failure,
            "cannot run " + folder.path("missing") + ": No such file or directory");
  EXPECT_EQ(contentOf(folder.path("err")), "");

  // Opened as the job, which may not write there.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a job as another user";
  ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);
  JobDescription asNobody = shell("echo written", folder);
  asNobody.standardOutPath = folder.path("nobody's");
  const SpawnOutcome refused =
      spawn(planJob(asNobody, Account{{65534, 65534, "nobody", "/", "/bin/sh"}, {65534}}, {}));
  EXPECT_EQ(refused.pid, -1);
  EXPECT_TRUE(refused.cannotRun);
  EXPECT_EQ(refused.failure, "output file: Permission denied");
  EXPECT_FALSE(std::filesystem::exists(folder.path("nobody's")));
}

}  // namespace
}  // namespace kavrel::launchd
