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

SpawnPlan shell(const std::string& script, const posix::testing::TemporaryFolder& folder) {
  SpawnPlan plan;
  plan.program = "/bin/sh";
  plan.arguments = {"sh", "-c", script};
  plan.environment = {"PATH=/usr/bin:/bin"};
  plan.standardOutPath = folder.path("out");
  plan.standardErrorPath = folder.path("err");
  plan.label = "gui/501/com.kavrel.test";
  return plan;
}

TEST(JobSpawn, TheJobGetsItsSocketsFromThreeOnWithItsOwnPidAndNothingElse) {
  posix::testing::TemporaryFolder folder;
  Pipe first, second, stray;
  SpawnPlan plan = shell("", folder);
  plan.program = "/bin/sleep";
  plan.arguments = {"sleep", "60"};
  plan.environment = {"LISTEN_FDS=2", "LISTEN_PID="};
  plan.socketFds = {second.read.get(), first.read.get()};
  const pid_t pid = spawn(plan).pid;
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

  EXPECT_EQ(environment, std::string("LISTEN_FDS=2\0LISTEN_PID=", 24) + std::to_string(pid) + '\0');
  EXPECT_EQ(fds, expected);  // not the stray pipe
  EXPECT_EQ(stdinLink, "/dev/null");
  EXPECT_EQ(thirdLink, linkOf(second.read.get()));
  EXPECT_EQ(fourthLink, linkOf(first.read.get()));
}

TEST(JobSpawn, AMissingWorkingFolderFallsBackAndTheUmaskIsLaunchds) {
  posix::testing::TemporaryFolder folder;
  SpawnPlan plan = shell("pwd; umask", folder);
  plan.directory = folder.path("gone");
  plan.fallbackDirectory = folder.path();
  const mode_t previous = ::umask(077);
  const pid_t pid = spawn(plan).pid;
  ::umask(previous);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitFor(pid), 0);
  EXPECT_EQ(contentOf(folder.path("out")), folder.path() + "\n0022\n");
}

// What keeps a job from running is launchd's to report, and the job's status is 78: the
// child never ran it, so it says nothing itself.
TEST(JobSpawn, AJobThatCannotBeSetUpIsReportedAsOneThatCannotRun) {
  posix::testing::TemporaryFolder folder;
  SpawnPlan missing = shell("", folder);
  missing.program = folder.path("missing");
  const SpawnOutcome notThere = spawn(missing);
  EXPECT_EQ(notThere.pid, -1);
  EXPECT_TRUE(notThere.cannotRun);
  EXPECT_EQ(notThere.failure,
            "cannot run " + folder.path("missing") + ": No such file or directory");
  EXPECT_EQ(contentOf(folder.path("err")), "");

  // Opened as the job, which may not write there.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a job as another user";
  ASSERT_EQ(::chmod(folder.path().c_str(), 0700), 0);
  SpawnPlan asNobody = shell("echo written", folder);
  asNobody.credentials = Account{{65534, 65534, "nobody", "/", "/bin/sh"}, {65534}};
  asNobody.standardOutPath = folder.path("nobody's");
  const SpawnOutcome refused = spawn(asNobody);
  EXPECT_EQ(refused.pid, -1);
  EXPECT_TRUE(refused.cannotRun);
  EXPECT_EQ(refused.failure, "output file: Permission denied");
  EXPECT_FALSE(std::filesystem::exists(folder.path("nobody's")));
}

}  // namespace
}  // namespace kavrel::launchd
