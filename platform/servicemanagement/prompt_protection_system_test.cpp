// The password prompt as it is installed in the sandbox, under an X server of the test's
// own: a process of the user that starts it, or watches it start through sudo, cannot open
// its memory at any moment after the exec, however fast it tries from the fork on.

#include <gtest/gtest.h>

#include <string>

#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"
#include "sandbox/testing/virtual_display.h"

namespace kavrel::servicemanagement {
namespace {

namespace sandbox = kavrel::sandbox::testing;

const std::string race = "/usr/local/libexec/kavrel-test/memory_race";
const std::string securityAgent = "/System/Library/CoreServices/SecurityAgent";

TEST(PromptProtection, NoProcessOfTheUserOpensThePromptsMemoryAfterItsExec) {
  std::string error;
  const std::unique_ptr<sandbox::VirtualDisplay> display = sandbox::VirtualDisplay::start(error);
  ASSERT_NE(display, nullptr) << error;
  sandbox::RunOptions options = sandbox::asUser("alice");
  options.environment = {display->environmentEntry()};
  // Several races, each from the fork through 1.5 s of the prompt's life.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const sandbox::CommandResult raced = sandbox::run(
        {race, securityAgent, "Kavrel Bless Test is trying to install a new helper tool."},
        options);
    EXPECT_EQ(raced.status, 0) << raced.out << raced.err;
    EXPECT_NE(raced.out.find(" live 0 "), std::string::npos) << raced.out;
  }
}

}  // namespace
}  // namespace kavrel::servicemanagement
