/*
 * Tests the text form of the elements by a round trip, and then the whole chain against a real Qt
 * program. The second test starts a virtual display, a session bus on behalf of the current user
 * and the program with the environment of both. It finds a button through the bus, clicks it with
 * xdotool at the position the bus reported, and reads the bus again to see the change.
 */
#include "sandbox/testing/accessibility.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/posix/accounts.h"
#include "platform/posix/process.h"
#include "sandbox/testing/virtual_display.h"

extern char** environ;

namespace kavrel::sandbox::testing {
namespace {

TEST(AccessibleElements, SurviveFormattingAndParsing) {
  std::vector<AccessibleElement> elements = {
      {0, "application", "app", false, false, 0, 0, 0, 0},
      {2, "push button", "Install\tit", true, true, 10, 20, 300, 24},
      {3, "label", "", true, false, -5, 7, 1, 2},
  };
  // The extra line has no tabs, so parsing has to skip it and still return the three elements.
  std::vector<AccessibleElement> parsed = parseElements(formatElements(elements) + "garbage\n");
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[1].name, "Install it");  // tabs would split the line
  // The button starts at 10 and is 300 wide: 10 + 300 / 2 = 160.
  EXPECT_EQ(parsed[1].centerX(), 160);
  EXPECT_TRUE(parsed[1].enabled);
  EXPECT_FALSE(parsed[2].showing);
  EXPECT_EQ(parsed[2].x, -5);
  EXPECT_EQ(findElement(parsed, "push button")->name, "Install it");
  EXPECT_FALSE(findElement(parsed, "label", "other"));
}

std::string userName() {
  std::optional<posix::Account> account = posix::accountForUid(::geteuid());
  return account ? std::move(account->name) : std::string();
}

TEST(AccessibleElements, AreReadFromARunningAppAndFollowWhatItShows) {
  std::string error;
  std::unique_ptr<VirtualDisplay> display = VirtualDisplay::start(error);
  ASSERT_NE(display, nullptr) << error;
  std::unique_ptr<SessionBus> bus = SessionBus::start(userName(), error);
  ASSERT_NE(bus, nullptr) << error;

  posix::ProcessRequest request;
  request.executable = KAVREL_ACCESSIBILITY_TEST_APP;
  request.arguments = {request.executable};
  request.environment = bus->environment();
  request.environment.push_back(display->environmentEntry());
  request.standardOutput = posix::Stream::inherited();
  request.standardError = posix::Stream::inherited();
  std::string failure;
  std::optional<posix::Child> app = posix::start(request, failure);
  ASSERT_TRUE(app) << failure;

  const std::string name = "kavrel-accessibility-test-app";
  std::optional<AccessibleElement> button;
  // The program registers on the bus some time after it starts, and its window gets its place
  // later still. Clicking needs a button that is showing and has a size, so the test waits for
  // both.
  ASSERT_TRUE(waitUntil(
      [&] {
        button = findElement(bus->elementsOf(name), "push button", "Press me");
        return button && button->showing && button->width > 0;
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(button->enabled);
  EXPECT_TRUE(findElement(bus->elementsOf(name), "label", "Waiting"));

  ASSERT_EQ(display
                ->xdotool({"mousemove", std::to_string(button->centerX()),
                           std::to_string(button->centerY()), "click", "1"})
                .status,
            0);
  // The label and the button are looked up in one reading, so both changes must be visible at the
  // same time.
  EXPECT_TRUE(waitUntil(
      [&] {
        std::vector<AccessibleElement> now = bus->elementsOf(name);
        std::optional<AccessibleElement> pressed = findElement(now, "push button", "Press me");
        return findElement(now, "label", "Pressed") && pressed && !pressed->enabled;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(bus->elementsOf("no such application").empty());

  // The program is stopped and waited for while its bus and display still exist; both end when the
  // test returns.
  ASSERT_EQ(app->signal(SIGTERM), 0);
  (void)app->wait();
}

}  // namespace
}  // namespace kavrel::sandbox::testing
