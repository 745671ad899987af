// The installed app, as its users see it: started from /Applications under an X server of
// the test's own with a window manager, read through its accessible widgets and pressed with
// xdotool. Install asks for the password in the platform's prompt, a panel that stays above
// the app, says when a password was wrong, refuses a user who is not an administrator, and
// goes when the app does; the keyboard alone never quits by accident; a second launch
// brings the first window forward. The pictures are left in the artefacts folder.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <algorithm>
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
constexpr auto prompt = "SecurityAgent";
constexpr auto limit = std::chrono::seconds(60);
const std::string installed = "Lid Protection installed. Return to Kavrel and arm.";
const std::string removed = "Lid Protection removed. Normal macOS sleep is restored.";
const std::string refused = "The operation couldn’t be completed. (CFErrorDomainLaunchd error 4.)";
const std::string requesting = "Requesting administrator approval for Lid Protection…";
const std::string blessedHelper = "/Library/PrivilegedHelperTools/com.kavrel.app.helper";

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
  void SetUp() override { startSession("alice"); }

  void startSession(const std::string& user) {
    user_ = user;
    std::string error;
    display_ = sandbox::VirtualDisplay::start(error);
    ASSERT_NE(display_, nullptr) << error;
    ASSERT_TRUE(display_->startWindowManager(error)) << error;
    bus_ = sandbox::SessionBus::start(user, error);
    ASSERT_NE(bus_, nullptr) << error;
  }

  void TearDown() override {
    for (auto& running : apps_) {
      if (running.valid()) running.wait();
    }
  }

  sandbox::RunOptions options() const {
    sandbox::RunOptions options = sandbox::asUser(user_);
    options.environment = bus_->environment();
    options.environment.push_back(display_->environmentEntry());
    options.environment.push_back("LANG=" + language_);
    for (const std::string& entry : sandbox::windowSanitizerEnvironment()) {
      options.environment.push_back(entry);
    }
    options.timeout = std::chrono::minutes(4);
    return options;
  }

  // Starts the installed app as the session's user; its end is apps_[index].
  std::size_t launch() {
    apps_.push_back(std::async(std::launch::async,
                               [options = options()] { return sandbox::run({app}, options); }));
    return apps_.size() - 1;
  }
  sandbox::CommandResult ended(std::size_t index) { return apps_[index].get(); }
  bool endsWithin(std::size_t index, std::chrono::seconds seconds) const {
    return apps_[index].wait_for(seconds) == std::future_status::ready;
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

  std::optional<sandbox::AccessibleElement> button(const std::string& title,
                                                   bool focused = false) const {
    std::optional<sandbox::AccessibleElement> found;
    sandbox::waitUntil(
        [&] {
          found = sandbox::findElement(elements(), "push button", title);
          return found && found->showing && found->enabled && (!focused || found->focused);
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
  bool key(const std::string& name) const { return display_->xdotool({"key", name}).status == 0; }
  bool type(const std::string& text) const {
    return display_->xdotool({"type", "--delay", "30", text}).status == 0;
  }

  QImage screenshot(const std::string& name) const {
    const std::string path = sandbox::artefactsDirectory() + "/" + name;
    EXPECT_TRUE(display_->screenshot(path));
    return QImage(QString::fromStdString(path));
  }

  // The prompt's window, once it is up and has the keyboard, and once it has gone.
  std::optional<std::string> waitForPrompt() const {
    std::optional<std::string> panel = display_->waitForWindowOfClass(prompt, limit);
    if (panel &&
        !sandbox::waitUntil(
            [&] { return display_->xdotool({"getwindowfocus"}).out.find(*panel) == 0; }, limit)) {
      ADD_FAILURE() << "the prompt did not get the keyboard";
    }
    return panel;
  }
  bool waitForNoPrompt() const {
    return sandbox::waitUntil([&] { return display_->windowsOfClass(prompt).empty(); }, limit);
  }
  int heightOf(const std::string& window) const {
    const sandbox::CommandResult geometry = display_->xdotool({"getwindowgeometry", window});
    const std::size_t at = geometry.out.find("Geometry: ");
    if (at == std::string::npos) return -1;
    const std::size_t x = geometry.out.find('x', at);
    return x == std::string::npos ? -1 : std::atoi(geometry.out.c_str() + x + 1);
  }

  std::string user_;
  std::string language_ = "C.UTF-8";
  std::unique_ptr<sandbox::VirtualDisplay> display_;
  std::unique_ptr<sandbox::SessionBus> bus_;
  std::vector<std::future<sandbox::CommandResult>> apps_;
};

TEST_F(InstallerApp, InstallsAndRemovesLidProtectionThroughItsWindow) {
  const std::size_t running = launch();

  // Nothing is installed yet: the probe leaves the window as it opened.
  const auto install = button("Install Lid Protection");
  ASSERT_TRUE(install);
  EXPECT_TRUE(
      sandbox::findElement(elements(), "label", "Ready to install Lid Protection for Kavrel."));
  // The window carries the bundle's icon.
  const std::optional<std::string> window = display_->waitForWindowOfClass(applicationName, limit);
  ASSERT_TRUE(window);
  EXPECT_TRUE(sandbox::waitUntil(
      [&] {
        return sandbox::run(
                   {"/usr/bin/xprop", "-display", display_->name(), "-id", *window, "_NET_WM_ICON"})
                   .out.find("Icon (128 x 128)") != std::string::npos;
      },
      limit));
  screenshot("kavrel_wakelatch_opened.png");
  ASSERT_TRUE(click(*install));

  ASSERT_TRUE(waitForPrompt()) << "no password prompt appeared";
  EXPECT_TRUE(sandbox::findElement(elements(), "label", requesting));
  EXPECT_TRUE(sandbox::findElement(elements(), "push button", "Installing…"));
  screenshot("kavrel_wakelatch_prompt.png");
  EXPECT_TRUE(type(sandbox::userPassword()));
  EXPECT_TRUE(key("Return"));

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
  const sandbox::CommandResult result = ended(running);
  EXPECT_EQ(result.status, 0) << result.err;
}

// A click on the app while the prompt is up leaves the prompt above it; cancelling it ends
// the install as the platform's cancel does, and the app goes on.
TEST_F(InstallerApp, ThePromptStaysAboveTheAppThatAsked) {
  const std::size_t running = launch();
  const auto install = button("Install Lid Protection");
  ASSERT_TRUE(install);
  const std::optional<std::string> window = display_->waitForWindowOfClass(applicationName, limit);
  ASSERT_TRUE(window);
  ASSERT_TRUE(click(*install));
  const std::optional<std::string> panel = waitForPrompt();
  ASSERT_TRUE(panel) << "no password prompt appeared";

  const auto title = sandbox::findElement(elements(), "label", "Kavrel Lid Protection");
  ASSERT_TRUE(title);
  ASSERT_TRUE(click(*title));
  auto above = [&] {
    const std::vector<std::string> order = display_->stackingOrder();
    const auto asked = std::find(order.begin(), order.end(), *window);
    const auto asking = std::find(order.begin(), order.end(), *panel);
    return asked != order.end() && asking != order.end() && asking > asked;
  };
  // Give the window manager the time to restack, had it meant to.
  sandbox::waitUntil([&] { return !above(); }, std::chrono::seconds(2));
  EXPECT_TRUE(above()) << "the app's window went above its prompt";
  screenshot("kavrel_wakelatch_prompt_after_a_click_on_the_app.png");

  EXPECT_TRUE(key("Escape"));
  EXPECT_TRUE(waitForNoPrompt());
  EXPECT_TRUE(waitForStatus(refused, false));
  EXPECT_FALSE(endsWithin(running, std::chrono::seconds(1)));
  const auto quit = button("Quit");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(click(*quit));
  EXPECT_EQ(ended(running).status, 0);
}

// A wrong password: the panel comes back saying so (taller by that line), and the right one
// then installs.
TEST_F(InstallerApp, AWrongPasswordIsToldThenTheRightOneInstalls) {
  const std::size_t running = launch();
  const auto install = button("Install Lid Protection");
  ASSERT_TRUE(install);
  ASSERT_TRUE(click(*install));
  const std::optional<std::string> first = waitForPrompt();
  ASSERT_TRUE(first);
  const int firstHeight = heightOf(*first);
  EXPECT_TRUE(type("not-" + sandbox::userPassword()));
  EXPECT_TRUE(key("Return"));

  // sudo asks its prompt anew for the next try (the X server may give it the same id).
  ASSERT_TRUE(waitForNoPrompt());
  const std::optional<std::string> again = waitForPrompt();
  ASSERT_TRUE(again) << "the prompt did not come back after a wrong password";
  EXPECT_GT(heightOf(*again), firstHeight) << "the panel does not say the password was wrong";
  screenshot("kavrel_wakelatch_prompt_wrong_password.png");
  EXPECT_TRUE(sandbox::findElement(elements(), "label", requesting));

  EXPECT_TRUE(type(sandbox::userPassword()));
  EXPECT_TRUE(key("Return"));
  ASSERT_TRUE(waitForStatus(installed, true));
  EXPECT_FALSE(sandbox::readText(blessedHelper).empty());
  const auto quit = button("Quit");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(click(*quit));
  EXPECT_EQ(ended(running).status, 0);
}

// Ending the app while its prompt is up takes the prompt away, and nothing is installed.
TEST_F(InstallerApp, EndingTheAppClosesItsPrompt) {
  const std::size_t running = launch();
  const std::optional<std::string> window = display_->waitForWindowOfClass(applicationName, limit);
  ASSERT_TRUE(window);
  const auto install = button("Install Lid Protection");
  ASSERT_TRUE(install);
  ASSERT_TRUE(click(*install));
  ASSERT_TRUE(waitForPrompt());
  const std::string pid = display_->xdotool({"getwindowpid", *window}).out;
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(
      sandbox::run({"/bin/kill", "-TERM", pid.substr(0, pid.find('\n'))}, sandbox::asUser(user_))
          .status,
      0);
  ended(running);
  EXPECT_TRUE(waitForNoPrompt()) << "the prompt outlived the app that asked";
  screenshot("kavrel_wakelatch_ended_with_its_prompt.png");
  EXPECT_TRUE(sandbox::readText(blessedHelper).empty());
}

// Tab, Space, Return and Escape through an install cancelled at the prompt, an install and a
// removal: the focus always shows where it is, Space meant for install never lands on Quit,
// and the app ends only when Quit is pressed.
TEST_F(InstallerApp, TheKeyboardAloneNeverQuitsByAccident) {
  const std::size_t running = launch();
  ASSERT_TRUE(button("Install Lid Protection", true)) << "install does not have the focus";
  EXPECT_TRUE(key("Return"));  // no default button: nothing
  EXPECT_TRUE(key("space"));
  std::optional<std::string> panel = waitForPrompt();
  ASSERT_TRUE(panel);
  EXPECT_TRUE(key("Escape"));
  ASSERT_TRUE(waitForNoPrompt());
  ASSERT_TRUE(waitForStatus(refused, false));
  ASSERT_TRUE(button("Install Lid Protection", true)) << "the focus did not come back";
  screenshot("kavrel_wakelatch_keyboard_after_a_cancel.png");

  EXPECT_TRUE(key("space"));
  ASSERT_TRUE(waitForPrompt()) << "Space after a cancel did not install again";
  EXPECT_TRUE(type(sandbox::userPassword()));
  EXPECT_TRUE(key("Return"));
  ASSERT_TRUE(waitForStatus(installed, true));
  ASSERT_TRUE(button("Remove Lid Protection", true)) << "remove does not have the focus";
  screenshot("kavrel_wakelatch_keyboard_installed.png");
  EXPECT_TRUE(key("space"));
  ASSERT_TRUE(waitForStatus(removed, false));
  ASSERT_TRUE(button("Install Lid Protection", true));
  EXPECT_TRUE(key("Escape"));
  EXPECT_FALSE(endsWithin(running, std::chrono::seconds(1)));

  EXPECT_TRUE(key("Tab"));
  ASSERT_TRUE(button("Quit", true));
  screenshot("kavrel_wakelatch_keyboard_on_quit.png");
  EXPECT_TRUE(key("space"));
  EXPECT_EQ(ended(running).status, 0);
}

// A second launch brings the running window to the front and ends at once.
TEST_F(InstallerApp, ASecondLaunchRaisesTheFirstAndExits) {
  const std::size_t first = launch();
  const std::optional<std::string> window = display_->waitForWindowOfClass(applicationName, limit);
  ASSERT_TRUE(window);
  ASSERT_TRUE(button("Install Lid Protection"));
  // Something else on top: the display's own test window, an xmessage.
  sandbox::RunOptions other = options();
  std::future<sandbox::CommandResult> cover = std::async(std::launch::async, [&] {
    return sandbox::run({"/usr/bin/xmessage", "-geometry", "600x500+0+0", "covering"}, other);
  });
  const std::optional<std::string> covering = display_->waitForWindowOfClass("xmessage", limit);
  ASSERT_TRUE(covering);
  auto onTop = [&](const std::string& id) {
    const std::vector<std::string> order = display_->stackingOrder();
    return !order.empty() && order.back() == id;
  };
  ASSERT_TRUE(sandbox::waitUntil([&] { return onTop(*covering); }, limit));

  const sandbox::CommandResult second = sandbox::run({app}, options());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(sandbox::waitUntil([&] { return onTop(*window); }, limit))
      << "the first window was not brought to the front";
  EXPECT_EQ(display_->windowsOfClass(applicationName).size(), 1U);
  screenshot("kavrel_wakelatch_second_launch.png");

  display_->xdotool({"windowkill", *covering});
  cover.wait();
  const auto quit = button("Quit");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(click(*quit));
  EXPECT_EQ(ended(first).status, 0);
}

// What a screen reader finds: the window named as the app, the symbol named, the progress
// indicator busy while it turns, each button's title once, and the status changes announced.
TEST_F(InstallerApp, AScreenReaderCanFollow) {
  const std::size_t running = launch();
  const auto install = button("Install Lid Protection");
  ASSERT_TRUE(install);
  const std::vector<sandbox::AccessibleElement> shown = elements();
  EXPECT_TRUE(sandbox::findElement(shown, "frame", "Kavrel Wakelatch"));
  EXPECT_TRUE(sandbox::findElement(shown, "image", "Lid Protection"));
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].role != "push button") continue;
    for (std::size_t j = i + 1; j < shown.size() && shown[j].depth > shown[i].depth; ++j) {
      EXPECT_NE(shown[j].role, "label") << "a label inside " << shown[i].name;
    }
  }

  // Listening from now until the status after the cancel below is announced; the status of
  // the install may come before the listener is ready, that one cannot.
  std::future<std::string> announced = std::async(
      std::launch::async, [&] { return bus_->nameChangesOf(applicationName, 60, refused); });
  ASSERT_TRUE(click(*install));
  ASSERT_TRUE(waitForPrompt());
  EXPECT_TRUE(sandbox::waitUntil(
      [&] {
        const auto busy = sandbox::findElement(elements(), "progress bar");
        return busy && busy->showing && busy->busy;
      },
      limit))
      << "the progress indicator is not busy while it turns";
  EXPECT_TRUE(key("Escape"));
  ASSERT_TRUE(waitForStatus(refused, false));
  EXPECT_NE(announced.get().find("label\t" + refused), std::string::npos)
      << "the status change was not announced";
  const auto idle = sandbox::findElement(elements(), "progress bar");
  EXPECT_TRUE(!idle || !idle->showing);
  const auto quit = button("Quit");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(click(*quit));
  EXPECT_EQ(ended(running).status, 0);
}

// The prompt speaks the app's language, chosen from the same locale variables, which sudo
// passes on (the picture shows it; the dialog's own test reads the texts).
TEST_F(InstallerApp, ThePromptSpeaksTheAppsLanguage) {
  language_ = "de_DE.UTF-8";
  const std::size_t running = launch();
  const auto install = button("Deckelschutz installieren");
  ASSERT_TRUE(install);
  ASSERT_TRUE(click(*install));
  ASSERT_TRUE(waitForPrompt());
  screenshot("kavrel_wakelatch_prompt_german.png");
  EXPECT_TRUE(key("Escape"));
  ASSERT_TRUE(waitForStatus(refused, false));
  const auto quit = button("Beenden");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(click(*quit));
  EXPECT_EQ(ended(running).status, 0);
}

// bob is no administrator: the panel says so, with nothing to type, and the install ends
// as a cancel (code 4).
class StandardUser : public InstallerApp {
 protected:
  void SetUp() override { startSession("bob"); }
};

TEST_F(StandardUser, IsToldOnlyAnAdministratorCanInstall) {
  const std::size_t running = launch();
  const auto install = button("Install Lid Protection");
  ASSERT_TRUE(install);
  ASSERT_TRUE(click(*install));
  const std::optional<std::string> panel = waitForPrompt();
  ASSERT_TRUE(panel);
  screenshot("kavrel_wakelatch_not_an_administrator.png");
  EXPECT_TRUE(key("Return"));
  ASSERT_TRUE(waitForStatus(refused, false));
  EXPECT_TRUE(display_->windowsOfClass(prompt).empty()) << "asked again";
  EXPECT_TRUE(sandbox::readText(blessedHelper).empty());
  const auto quit = button("Quit");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(click(*quit));
  EXPECT_EQ(ended(running).status, 0);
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
