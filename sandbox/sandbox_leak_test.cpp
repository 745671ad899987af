// Runs after every test that uses a sandbox (ctest fixture cleanup): the host shows no
// trace of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "sandbox/testing/system_test.h"

namespace kavrel::sandbox {
namespace {

TEST(SandboxLeaks, TheHostHasNoMacFoldersToolsMountsOrProcessesLeft) {
  for (const char* path :
       {"/private", "/Users", "/Applications", "/usr/bin/pmset", "/bin/launchctl", "/sbin/launchd",
        "/var/db/pmset", "/var/run/launchd", "/usr/libexec/kavrel-sandbox"}) {
    EXPECT_NE(::access(path, F_OK), 0) << path;
  }
  EXPECT_THAT(testing::readText("/etc/passwd"), ::testing::Not(::testing::HasSubstr("alice:")));
  std::string mounts = testing::readText("/proc/self/mountinfo");
  for (const char* sign : {"kavrel-sandbox", "kavrel-dev", "kavrel-shm", "upperdir=/run/upper"}) {
    EXPECT_THAT(mounts, ::testing::Not(::testing::HasSubstr(sign)));
  }
  // A process left from a sandbox of this build would still name its launchd or this
  // build folder's programs. The folder must be named whole: the sanitizer builds beside it
  // (build-asan, …) run sandboxes of their own at the same time.
  const std::string build = testing::buildDirectory();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string command = testing::readText(entry.path().string() + "/cmdline");
    const bool namesBuild = command.find(build + '/') != std::string::npos ||
                            command.find(build + '\0') != std::string::npos;
    EXPECT_FALSE(command.rfind("/sbin/launchd", 0) == 0 && namesBuild) << "left over: " << name;
  }
}

}  // namespace
}  // namespace kavrel::sandbox
