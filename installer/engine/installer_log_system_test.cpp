// What the installer and the helper say in the unified log when an install fails: the step,
// and the helper's answer that the window never shows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::installer {
namespace {

using sandbox::testing::asUser;
using sandbox::testing::logged;
using sandbox::testing::run;
using sandbox::testing::waitUntilLogged;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string driver = "/Applications/WakelatchDriver.app/Contents/MacOS/WakelatchDriver";

TEST(InstallerLog, AFailedInstallStepIsLoggedWithTheHelpersAnswer) {
  ASSERT_EQ(run({"/bin/mkdir", "-p", "/Users/alice/Library/LaunchAgents"}, asUser("alice")).status,
            0);
  servicemanagement::testing::answerPrompts(servicemanagement::testing::Answer::password);
  // A visudo that refuses every rule: the helper's validation fails.
  sandbox::testing::writeText("/usr/sbin/visudo",
                              "#!/bin/sh\necho 'visudo: refused for the test' >&2\nexit 1\n", 0755);
  const auto installing = run({driver, "install"}, asUser("alice"));
  EXPECT_EQ(installing.out, "Lid Protection permissions could not be configured.\n");
  EXPECT_THAT(installing.out + installing.err, Not(HasSubstr("validation")));

  const std::string installer = "subsystem == \"com.kavrel.wakelatch\"";
  ASSERT_TRUE(
      waitUntilLogged(installer, "the helper did not write the sudoers rule for <private>"));
  const std::string lines = logged(installer);
  EXPECT_THAT(lines, HasSubstr("[com.kavrel.wakelatch:helper-client] "
                               "installWakelatchConfigurationForUser:reply: the helper answered: "
                               "The Wakelatch configuration failed validation."));
  EXPECT_THAT(lines, HasSubstr("[com.kavrel.wakelatch:install] the helper is blessed"));
  EXPECT_THAT(lines, HasSubstr("the scripts, the watchdog and its agent are installed"));
  EXPECT_THAT(lines, Not(HasSubstr("alice")));
  // The helper says what the tool said.
  EXPECT_TRUE(
      waitUntilLogged("subsystem == \"com.kavrel.app.helper\" AND category == \"runner\"",
                      "/usr/sbin/visudo exited with status 1: visudo: refused for the test"));
}

}  // namespace
}  // namespace kavrel::installer
