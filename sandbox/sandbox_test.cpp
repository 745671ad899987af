// The runner seen from the host: statuses, users, refusals, stopping, and that nothing
// done inside reaches the host.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/posix/process.h"
#include "platform/posix/temporary_folder.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::sandbox {
namespace {

using testing::CommandResult;
using ::testing::HasSubstr;
using testing::readText;
using testing::run;
using testing::RunOptions;
using testing::waitUntil;
using namespace std::chrono_literals;

// Builds the runner's command line. The "--" ends the runner's own options, so that flags in the
// command, such as the -c of /bin/sh, stay with the command.
std::vector<std::string> sandboxed(std::vector<std::string> command,
                                   const std::string& build = testing::buildDirectory(),
                                   const std::string& user = "root") {
  std::vector<std::string> argv = {
      testing::sandboxProgram(), "--build-dir", build, "--as", user, "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Mount points of the host, without the ids that change from read to read.
std::string hostMounts() {
  // A mountinfo line starts with mount id, parent id, device, root and mount point. For example
  // "29 1 8:1 / /home rw" adds "/ /home"; the rest of the line is ignored.
  std::istringstream lines(readText("/proc/self/mountinfo"));
  std::string mounts;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    mounts += root + " " + point + "\n";
  }
  return mounts;
}

// The `/bin/sleep <duration>` processes with exactly this duration.
std::vector<pid_t> sleepsFor(const std::string& duration) {
  std::vector<pid_t> found;
  // /proc/<pid>/cmdline ends each argument with a NUL byte. Comparing the whole text keeps out a
  // shell that merely has the same duration somewhere in its script.
  std::string command = std::string("/bin/sleep") + '\0' + duration + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes, and only their names can go through
    // std::stoi.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (readText(entry.path().string() + "/cmdline") == command) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(SandboxRunner, ReturnsTheCommandsExitStatus) {
  // The cases follow the shell's conventions: 127 for a command that is not found, and 128 plus
  // the signal number for one that a signal ended. The fourth case has the shell send SIGTERM (15)
  // to itself, so 143 is expected.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"/bin/sh", "-c", "exit 7"}, 7},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"no-such-command"}, 127},
  };
  for (const auto& [command, status] : cases) {
    EXPECT_EQ(run(sandboxed(command)).status, status) << command.front();
  }
}

TEST(SandboxRunner, RunsTheCommandAsTheGivenUserWithTheOutputPassedThrough) {
  CommandResult alice = run(sandboxed({"/bin/sh", "-c", "id -un; pwd; echo err >&2"},
                                      testing::buildDirectory(), "alice"));
  EXPECT_EQ(alice.status, 0);
  // The caller's folder here is root's home, closed to her, so she starts in her own.
  EXPECT_EQ(alice.out, "alice\n/Users/alice\n");
  // Only a substring is required, so further lines on the error stream do not fail the test.
  EXPECT_THAT(alice.err, HasSubstr("err\n"));
  EXPECT_EQ(run(sandboxed({"/usr/bin/id", "-u"})).out, "0\n");
  CommandResult nobody = run(sandboxed({"true"}, testing::buildDirectory(), "nobody-here"));
  // 125 is the status that these tests expect for the runner's own refusals. It differs from the
  // statuses expected of commands above, so a caller can tell the two apart.
  EXPECT_EQ(nobody.status, 125);
  EXPECT_THAT(nobody.err, HasSubstr("no such user: nobody-here"));
}

TEST(SandboxRunner, LeavesTheHostAsItWas) {
  std::string mounts = hostMounts();
  std::string passwd = readText("/etc/passwd");
  std::string marker = testing::buildDirectory() + "/sandbox/written-inside";
  CommandResult changed =
      run(sandboxed({"/bin/sh", "-c",
                     "touch /private/etc/inside /Users/alice/inside /tmp/inside " + marker +
                         " && echo extra >> /etc/passwd && rm -f /usr/bin/env && /usr/bin/pmset -a "
                         "disablesleep 1"}));
  // The commands are chained with &&, so status 0 means that each change did succeed inside.
  // Without this check the comparisons below would also pass if nothing had been written at all.
  ASSERT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(readText("/etc/passwd"), passwd);
  // The marker lies in the build folder, which has the same path inside and outside. The touch
  // worked inside, yet the host's folder must not have the file.
  EXPECT_EQ(::access(marker.c_str(), F_OK), -1);
  EXPECT_EQ(::access("/usr/bin/env", X_OK), 0);
  // The test needs a host that has none of these paths to begin with. They belong to the
  // Mac-shaped layout or were made by the command, so finding one would mean that the sandbox
  // leaked.
  for (const char* path :
       {"/private", "/Users", "/usr/bin/pmset", "/var/db/pmset", "/etc/inside", "/tmp/inside"}) {
    EXPECT_EQ(::access(path, F_OK), -1) << path;
  }
  EXPECT_EQ(hostMounts(), mounts);
}

TEST(SandboxRunner, KeepsWhatIsWrittenToTheOutputFolderAndNothingElse) {
  posix::testing::TemporaryFolder output;
  std::string mounts = hostMounts();
  // The position of the output folder matters: it is argv[4], after the program, --build-dir, its
  // value and --output, and the loop below replaces it there.
  std::vector<std::string> argv = {testing::sandboxProgram(),
                                   "--build-dir",
                                   testing::buildDirectory(),
                                   "--output",
                                   output.path(),
                                   "--",
                                   "/bin/sh",
                                   "-c",
                                   "echo kept > " + output.path("picture") + " && mkdir " +
                                       output.path("folder") + " && touch /tmp/gone"};
  CommandResult written = run(argv);
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(readText(output.path("picture")), "kept\n");
  EXPECT_TRUE(std::filesystem::is_directory(output.path("folder")));
  // The same command created this file, and the && chain succeeded, so its absence shows that
  // writes outside the output folder were dropped.
  EXPECT_EQ(::access("/tmp/gone", F_OK), -1);
  EXPECT_EQ(hostMounts(), mounts);

  // Only the --output value changes; the command still names the first folder. Status 125 shows
  // that the runner refused the value itself, rather than the shell failing to write.
  for (const std::string& refused : {output.path("missing"), std::string("/run")}) {
    argv[4] = refused;
    CommandResult refusal = run(argv);
    EXPECT_EQ(refusal.status, 125) << refused;
    EXPECT_THAT(refusal.err, HasSubstr("output folder")) << refused;
  }
}

// Starts the runner in the background, as a terminal or CI would.
std::optional<posix::Child> startRunner(const std::vector<std::string>& argv) {
  // Standard output is discarded, while the runner's errors go to the test's own error stream. The
  // result is empty if the process could not be started.
  posix::ProcessRequest request;
  request.executable = argv.front();
  request.arguments = argv;
  request.environment = posix::currentEnvironment();
  request.standardOutput = posix::Stream::null();
  request.standardError = posix::Stream::inherited();
  std::string failure;
  return posix::start(request, failure);
}

TEST(SandboxRunner, StopsEverythingInsideWhenItIsToldToStopOrKilled) {
  std::string mounts = hostMounts();
  // SIGTERM and SIGINT can be handled by the runner, but SIGKILL gives it no chance to clean up,
  // so in that case the processes inside have to end without its help.
  for (int signal : {SIGTERM, SIGINT, SIGKILL}) {
    // A duration no other test uses marks the processes of this sandbox.
    std::string marker = "600." + std::to_string(::getpid()) + std::to_string(signal);
    // The background sleep would outlive the command if the sandbox were not torn down.
    std::optional<posix::Child> runner = startRunner(
        sandboxed({"/bin/sh", "-c", "/bin/sleep " + marker + " & exec /bin/sleep " + marker}));
    ASSERT_TRUE(runner) << signal;
    // The two matches are the background sleep and the one that replaces the shell through exec.
    // Waiting for both makes sure that the signal arrives while the sandbox is fully running.
    ASSERT_TRUE(waitUntil([&] { return sleepsFor(marker).size() == 2; }, 30s)) << signal;
    ASSERT_EQ(runner->signal(signal), 0);
    int status = runner->wait();
    // SIGINT is expected to give the same status as SIGTERM, 128 + 15 = 143. A killed runner gives
    // 128 + 9 = 137.
    EXPECT_EQ(status, signal == SIGKILL ? 128 + SIGKILL : 128 + SIGTERM) << signal;
    // The processes inside may need a moment to disappear after the runner has ended, so this
    // polls instead of looking once.
    EXPECT_TRUE(waitUntil([&] { return sleepsFor(marker).empty(); }, 15s)) << signal;
  }
  EXPECT_EQ(hostMounts(), mounts);
}

TEST(SandboxRunner, RefusesClearlyAndLeavesNothingWhenItCannotStart) {
  std::string mounts = hostMounts();
  // The process id in the name keeps test runs side by side out of each other's folder.
  std::string fake = "/tmp/kavrel-sandbox-test-" + std::to_string(::getpid());
  std::filesystem::create_directories(fake + "/sandbox");
  // Each case below writes the manifest anew, replacing that of the case before, while the
  // settings stay.
  auto write = [&](const std::string& name, const std::string& text) {
    testing::writeText(fake + "/sandbox/" + name, text);
  };
  write("settings", "password = x\n");

  // A manifest line gives a product's path in the build folder, its place inside and its mode.
  // This product was never created under the fake build folder.
  write("manifest", "platform/launchd/launchd /sbin/launchd 0755\n");
  CommandResult missing = run(sandboxed({"true"}, fake));
  EXPECT_EQ(missing.status, 125);
  EXPECT_THAT(missing.err, HasSubstr(fake + "/platform/launchd/launchd is missing"));

  // The extra word at the end makes the line malformed, and the message has to point to it by file
  // and line number, here 1.
  write("manifest", "settings /sbin/launchd 0755 sometimes\n");
  CommandResult malformed = run(sandboxed({"true"}, fake));
  EXPECT_EQ(malformed.status, 125);
  EXPECT_THAT(malformed.err, HasSubstr(fake + "/sandbox/manifest:1: expected"));

  // A failure inside the namespaces, after the overlay is mounted.
  write("manifest", "sandbox/settings /etc/passwd/settings 0644\n");
  // The product exists this time, so the earlier check lets it through. The failure comes when the
  // folder for it has to be made below /etc/passwd, which is a regular file.
  CommandResult inside = run(sandboxed({"true"}, fake));
  EXPECT_EQ(inside.status, 125);
  EXPECT_THAT(inside.err, HasSubstr("mkdir /etc/passwd: Not a directory"));

  // Here the runner itself is started as nobody, unlike --as, which only chooses the user for the
  // command inside.
  CommandResult notRoot = run(sandboxed({"true"}), testing::asUser("nobody"));
  EXPECT_EQ(notRoot.status, 125);
  EXPECT_THAT(notRoot.err, HasSubstr("sandbox: must be run as root"));

  std::filesystem::remove_all(fake);
  // This also covers the case that failed after mounting its overlay: no mount may be left behind
  // on the host.
  EXPECT_EQ(hostMounts(), mounts);
}

}  // namespace
}  // namespace kavrel::sandbox
