// The installed app, as alice sees it: started from /Applications under an X server of the
// test's own, read through its accessible widgets and pressed with xdotool. Install asks for
// her password in the platform's prompt; then the status turns green and the remove button
// appears; removal restores the window. The pictures are left in the artefacts folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "sandbox/testing/accessibility.h"
#include "sandbox/testing/system_test.h"
#include "sandbox/testing/virtual_display.h"
#include "sandbox/testing/window_sanitizer_settings.h"

namespace kavrel::installer::ui {
namespace {

namespace sandbox = kavrel::sandbox::testing;

constexpr auto app = "/Applications/KavrelWakelatch.app/Contents/MacOS/KavrelWakelatch";
constexpr auto applicationName = "KavrelWakelatch";
constexpr auto limit = std::chrono::seconds(60);
const std::string installed = "Lid Protection installed. Return to Kavrel and arm.";
const std::string removed = "Lid Protection removed. Normal macOS sleep is restored.";

// How much of a text's ink is the platform's green rather than grey: the share of its
// coloured pixels whose green stands clearly above red and blue.
double greenShare(const QImage& screen, const sandbox::AccessibleElement& text) {
  int inked = 0;
  int green = 0;
  for (int y = text.y; y < text.y + text.height; ++y) {
    for (int x = text.x; x < text.x + text.width; ++x) {
      const QColor pixel = screen.pixelColor(x, y);
      if (pixel.red() > 225 && pixel.green() > 225 && pixel.blue() > 225) continue;  // paper
      ++inked;
      if (pixel.green() - std::max(pixel.red(), pixel.blue()) > 40) ++green;
    }
  }
  return inked == 0 ? 0.0 : static_cast<double>(green) / inked;
}

class InstallerApp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    display_ = sandbox::VirtualDisplay::start(error);
    ASSERT_NE(display_, nullptr) << error;
    bus_ = sandbox::SessionBus::start("alice", error);
    ASSERT_NE(bus_, nullptr) << error;
  }

  std::vector<sandbox::AccessibleElement> elements() const {
    return bus_->elementsOf(applicationName);
  }

  // Waits until the window shows `status` and the remove button is there or not.
  std::optional<sandbox::AccessibleElement> waitForStatus(const std::string& status,
                                                          bool removeShown) const {
    std::optional<sandbox::AccessibleElement> label;
    sandbox::waitUntil(
        [&] {
          const std::vector<sandbox::AccessibleElement> now = elements();
          label = sandbox::findElement(now, "label", status);
          const auto remove = sandbox::findElement(now, "push button", "Remove Lid Protection");
          const bool shown = remove && remove->showing && remove->enabled;
          return label && label->showing && shown == removeShown;
        },
        limit);
    return label;
  }

  std::optional<sandbox::AccessibleElement> button(const std::string& title) const {
    std::optional<sandbox::AccessibleElement> found;
    sandbox::waitUntil(
        [&] {
          found = sandbox::findElement(elements(), "push button", title);
          return found && found->showing && found->enabled;
        },
        limit);
    return found;
  }

  bool click(const sandbox::AccessibleElement& element) const {
    return display_
               ->xdotool({"mousemove", std::to_string(element.centerX()),
                          std::to_string(element.centerY()), "click", "1"})
               .status == 0;
  }

  QImage screenshot(const std::string& name) const {
    const std::string path = sandbox::artefactsDirectory() + "/" + name;
    EXPECT_TRUE(display_->screenshot(path));
    return QImage(QString::fromStdString(path));
  }

  std::unique_ptr<sandbox::VirtualDisplay> display_;
  std::unique_ptr<sandbox::SessionBus> bus_;
};

TEST_F(InstallerApp, InstallsAndRemovesLidProtectionThroughItsWindow) {
  sandbox::RunOptions options = sandbox::asUser("alice");
  options.environment = bus_->environment();
  options.environment.push_back(display_->environmentEntry());
  for (const std::string& entry : sandbox::windowSanitizerEnvironment()) {
    options.environment.push_back(entry);
  }
  options.timeout = std::chrono::minutes(4);
  std::future<sandbox::CommandResult> running =
      std::async(std::launch::async, [&] { return sandbox::run({app}, options); });

  // Nothing is installed yet: the probe leaves the window as it opened.
  const auto install = button("Install Lid Protection");
  ASSERT_TRUE(install);
  EXPECT_TRUE(
      sandbox::findElement(elements(), "label", "Ready to install Lid Protection for Kavrel."));
  screenshot("kavrel_wakelatch_opened.png");
  ASSERT_TRUE(click(*install));

  const std::optional<std::string> prompt = display_->waitForWindowOfClass("SecurityAgent", limit);
  ASSERT_TRUE(prompt.has_value()) << "no password prompt appeared";
  EXPECT_TRUE(sandbox::findElement(elements(), "label",
                                   "Requesting administrator approval for Lid Protection…"));
  EXPECT_TRUE(sandbox::findElement(elements(), "push button", "Installing…"));
  screenshot("kavrel_wakelatch_prompt.png");
  EXPECT_EQ(display_->xdotool({"type", "--delay", "30", sandbox::userPassword()}).status, 0);
  EXPECT_EQ(display_->xdotool({"key", "Return"}).status, 0);

  const auto installedStatus = waitForStatus(installed, true);
  ASSERT_TRUE(installedStatus) << "the window did not report the installation";
  EXPECT_GT(greenShare(screenshot("kavrel_wakelatch_installed.png"), *installedStatus), 0.5);
  const std::string rule = "/private/etc/sudoers.d/kavrel_wakelatch";
  EXPECT_FALSE(sandbox::readText(rule).empty()) << "no sudoers rule after the installation";

  const auto remove = button("Remove Lid Protection");
  ASSERT_TRUE(remove);
  ASSERT_TRUE(click(*remove));
  const auto removedStatus = waitForStatus(removed, false);
  ASSERT_TRUE(removedStatus) << "the window did not report the removal";
  EXPECT_LT(greenShare(screenshot("kavrel_wakelatch_removed.png"), *removedStatus), 0.05);
  EXPECT_TRUE(sandbox::readText(rule).empty()) << "the sudoers rule is still there";
  EXPECT_TRUE(button("Install Lid Protection"));

  const auto quit = button("Quit");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(click(*quit));
  const sandbox::CommandResult ended = running.get();
  EXPECT_EQ(ended.status, 0) << ended.err;
}

// The app is signed with the hardened runtime and installed protected: what alice's
// environment names (a Qt platform that does not exist, a library of hers to preload, her
// own plugin and style folders) is not honoured, and the window opens as always.
TEST_F(InstallerApp, StartsProtectedWithoutHonouringTheCallersQtAndLoaderVariables) {
  const std::string library = "/Users/alice/libkavrel-injected.so";
  ASSERT_TRUE(std::filesystem::copy_file(KAVREL_TEST_PRELOAD, library));
  ASSERT_EQ(::chown(library.c_str(), 501, 20), 0);
  sandbox::RunOptions options = sandbox::asUser("alice");
  options.environment = bus_->environment();
  options.environment.push_back(display_->environmentEntry());
  for (const std::string& entry : sandbox::windowSanitizerEnvironment()) {
    options.environment.push_back(entry);
  }
  for (const char* entry :
       {"QT_QPA_PLATFORM=kavrel-missing", "QT_PLUGIN_PATH=/Users/alice",
        "QT_QPA_PLATFORM_PLUGIN_PATH=/Users/alice", "QT_STYLE_OVERRIDE=kavrel-missing"}) {
    options.environment.emplace_back(entry);
  }
  options.environment.push_back("LD_PRELOAD=" + library);
  options.timeout = std::chrono::minutes(2);
  std::future<sandbox::CommandResult> running =
      std::async(std::launch::async, [&] { return sandbox::run({app}, options); });

  const auto quit = button("Quit");
  ASSERT_TRUE(quit) << "the window did not open";
  const sandbox::CommandResult found = sandbox::run({"/usr/bin/pgrep", "-x", applicationName});
  const std::string pid = found.out.substr(0, found.out.find('\n'));
  ASSERT_FALSE(pid.empty());
  const std::string proc = "/proc/" + pid;
  struct stat memory {};
  ASSERT_EQ(::stat((proc + "/mem").c_str(), &memory), 0);
  EXPECT_EQ(memory.st_uid, 0u) << "not protected from alice's other processes";
  EXPECT_EQ(sandbox::readText(proc + "/maps").find("libkavrel-injected"), std::string::npos);
  ASSERT_TRUE(click(*quit));
  const sandbox::CommandResult ended = running.get();
  EXPECT_EQ(ended.status, 0) << ended.err;
}

}  // namespace
}  // namespace kavrel::installer::ui
