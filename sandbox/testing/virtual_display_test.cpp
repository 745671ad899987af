/*
 * Checks the virtual display against a real Xvfb: that it serves tools at the requested size,
 * writes a picture, stops with its object and can run beside a second one. Each test owns its
 * displays through unique_ptr, so they end with the test or at a reset.
 */
#include "sandbox/testing/virtual_display.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "platform/posix/accounts.h"
#include "platform/posix/io.h"

namespace kavrel::sandbox::testing {
namespace {

TEST(VirtualDisplay, ServesClientsTakesPicturesAndGoesAway) {
  std::string error;
  std::unique_ptr<VirtualDisplay> display = VirtualDisplay::start(error, 640, 480);
  ASSERT_NE(display, nullptr) << error;
  EXPECT_EQ(display->name().rfind(':', 0), 0u);

  CommandResult geometry = display->xdotool({"getdisplaygeometry"});
  EXPECT_EQ(geometry.status, 0) << geometry.err;
  EXPECT_EQ(geometry.out, "640 480\n");
  EXPECT_FALSE(display->waitForWindow("no window has this name", std::chrono::milliseconds(100)));

  const std::string picture = artefactsDirectory() + "/virtual_display_root.png";
  ASSERT_FALSE(posix::makeDirectories(artefactsDirectory(), 0755));
  // A picture left by an earlier run could otherwise satisfy the check of the file's first bytes.
  std::filesystem::remove(picture);
  ASSERT_TRUE(display->screenshot(picture));
  EXPECT_EQ(readText(picture).substr(0, 8), "\x89PNG\r\n\x1a\n");

  // Once the server is gone nothing answers on its display. Another test may take the freed
  // number at once, so what is checked is that no screen of this size answers there.
  const std::string name = display->name();
  // The destructor waits for Xvfb to exit, so the command below cannot catch it still running.
  display.reset();
  RunOptions options;
  const std::optional<posix::Account> self = posix::accountForUid(::geteuid());
  ASSERT_TRUE(self);
  options.user = self->name;
  options.environment = {"DISPLAY=" + name};
  EXPECT_NE(run({"/usr/bin/xdotool", "getdisplaygeometry"}, options).out, "640 480\n");
}

TEST(VirtualDisplay, TwoDisplaysAtOnceGetTheirOwnNumbers) {
  std::string error;
  std::unique_ptr<VirtualDisplay> first = VirtualDisplay::start(error);
  ASSERT_NE(first, nullptr) << error;
  // The first display is still alive here, so the second has to find another number.
  std::unique_ptr<VirtualDisplay> second = VirtualDisplay::start(error);
  ASSERT_NE(second, nullptr) << error;
  EXPECT_NE(first->name(), second->name());
  EXPECT_EQ(second->xdotool({"getdisplaygeometry"}).status, 0);
}

}  // namespace
}  // namespace kavrel::sandbox::testing
