// The blessing with the real password prompt under an X server of the test's own: the
// SecurityAgent that sudo asks shows the app's name, the user types the password and
// presses Return, and the helper is installed. The dialog's picture is left in the
// artefacts folder as security_agent.png.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/virtual_display.h"

namespace kavrel::servicemanagement {
namespace {

namespace sandbox = kavrel::sandbox::testing;

TEST(BlessWithThePrompt, TheUserTypesThePasswordAndPressesReturn) {
  std::string error;
  const std::unique_ptr<sandbox::VirtualDisplay> display = sandbox::VirtualDisplay::start(error);
  ASSERT_NE(display, nullptr) << error;

  // /etc/sudo.conf as the sandbox sets it up: the askpass is the platform's prompt.
  std::future<sandbox::CommandResult> blessing = std::async(std::launch::async, [&] {
    return testing::blessFrom(testing::testApp, "alice", {display->environmentEntry()});
  });
  const std::optional<std::string> window =
      display->waitForWindowOfClass("SecurityAgent", std::chrono::seconds(30));
  ASSERT_TRUE(window.has_value()) << "no password prompt appeared";

  EXPECT_EQ(display->xdotool({"type", "--delay", "30", sandbox::userPassword()}).status, 0);
  EXPECT_TRUE(display->screenshot(sandbox::artefactsDirectory() + "/security_agent.png", *window));
  EXPECT_EQ(display->xdotool({"key", "Return"}).status, 0);

  const sandbox::CommandResult blessed = blessing.get();
  EXPECT_EQ(blessed.out, "blessed\n") << blessed.err;
  EXPECT_EQ(blessed.status, 0);
  const std::string helper = "/Library/PrivilegedHelperTools/com.kavrel.app.helper";
  EXPECT_EQ(sandbox::readText(helper),
            sandbox::readText(testing::testApp +
                              "/Contents/Library/LaunchServices/com.kavrel.app.helper"));
  EXPECT_EQ(sandbox::run({"/usr/local/libexec/kavrel/kavrel_helper_test_client", "ping"},
                         sandbox::asUser("alice"))
                .out,
            "KavrelHelper 1.0\n");
}

}  // namespace
}  // namespace kavrel::servicemanagement
