#include "platform/posix/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/temporary_folder.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::posix {
namespace {

ProcessRequest program(std::string path, std::vector<std::string> arguments) {
  ProcessRequest request;
  request.executable = std::move(path);
  request.arguments = std::move(arguments);
  request.environment = {"PATH=/usr/bin:/bin", "KAVREL_TEST=given"};
  return request;
}

ProcessRequest shell(const std::string& command) {
  return program("/bin/sh", {"sh", "-c", command});
}

TEST(ProcessTest, CollectsBothStreamsAndTheStatus) {
  std::string failure;
  // More than a pipe holds on both streams: neither may block the child.
  const std::optional<ProcessResult> result = runProcess(
      shell(
          "head -c 200000 /dev/zero; head -c 300000 /dev/zero >&2; echo \"$KAVREL_TEST\"; exit 3"),
      failure);
  ASSERT_TRUE(result) << failure;
  EXPECT_EQ(result->status, 3);
  EXPECT_EQ(result->standardOutput, std::string(200000, '\0') + "given\n");
  EXPECT_EQ(result->standardError, std::string(300000, '\0'));
}

TEST(ProcessTest, ReportsASignalAs128AndItsNumber) {
  std::string failure;
  const std::optional<ProcessResult> result = runProcess(shell("kill -9 $$"), failure);
  ASSERT_TRUE(result) << failure;
  EXPECT_EQ(result->status, 128 + 9);
}

TEST(ProcessTest, PassesOnlyTheStandardDescriptorsAndTheGivenInput) {
  const testing::TemporaryFolder folder;
  const UniqueFd input(::open(folder.file("in", "from the file").c_str(), O_RDONLY));
  ASSERT_TRUE(input);
  const UniqueFd leaked(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(leaked);
  ProcessRequest request = shell("cat; ls /proc/self/fd | wc -l; pwd");
  request.standardInput = input.get();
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

TEST(ProcessTest, EveryFailureToStartIsReported) {
  struct Case {
    const char* what;
    ProcessRequest request;
  };
  ProcessRequest badInput = shell("true");
  badInput.standardInput = INT_MAX;
  ProcessRequest badFolder = shell("true");
  badFolder.workingDirectory = "/no/such/folder";
  for (const Case& test :
       {Case{"no such program", program("/no/such/program", {"program"})},
        Case{"a folder", program("/", {"/"})}, Case{"an input that is no descriptor", badInput},
        Case{"no such working folder", badFolder}}) {
    std::string failure;
    EXPECT_FALSE(runProcess(test.request, failure)) << test.what;
    EXPECT_FALSE(failure.empty()) << test.what;
  }
}

TEST(ProcessTest, EnvironmentWithReplacesOrAdds) {
  ::setenv("KAVREL_PROCESS_TEST", "old", 1);
  const std::vector<std::string> replaced = environmentWith("KAVREL_PROCESS_TEST", "new");
  EXPECT_EQ(std::count(replaced.begin(), replaced.end(), "KAVREL_PROCESS_TEST=new"), 1);
  EXPECT_EQ(std::count(replaced.begin(), replaced.end(), "KAVREL_PROCESS_TEST=old"), 0);
  EXPECT_EQ(replaced.size(), currentEnvironment().size());
  ::unsetenv("KAVREL_PROCESS_TEST");
  EXPECT_EQ(environmentWith("KAVREL_PROCESS_TEST", "x").size(), currentEnvironment().size() + 1);
}

}  // namespace
}  // namespace kavrel::posix
