// The app as a process of its own, on a display of its own, read through its accessible
// widgets and pressed with xdotool: quitting while an engine call runs, and the translation
// chosen by the locale variables.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/accounts.h"
#include "platform/posix/io.h"
#include "platform/posix/process.h"
#include "platform/posix/temporary_folder.h"
#include "sandbox/testing/accessibility.h"
#include "sandbox/testing/system_test.h"
#include "sandbox/testing/virtual_display.h"

namespace kavrel::installer::ui {
namespace {

using posix::testing::TemporaryFolder;
using sandbox::testing::AccessibleElement;
using sandbox::testing::findElement;
using sandbox::testing::readText;
using sandbox::testing::SessionBus;
using sandbox::testing::VirtualDisplay;
using sandbox::testing::waitUntil;

constexpr auto applicationName = "KavrelWakelatch";
constexpr auto limit = std::chrono::seconds(30);

std::string userName() {
  const std::optional<posix::Account> account = posix::accountForUid(::geteuid());
  return account ? account->name : std::string();
}

// The test app (test_app_main.cpp) on the test's display and bus; its output goes to files.
class RunningApp {
 public:
  RunningApp(const std::string& argument, std::vector<std::string> environment) {
    environment.push_back("HOME=" + folder_.folder("home"));
    const posix::UniqueFd out = output("out"), err = output("err");
    posix::ProcessRequest request;
    request.executable = KAVREL_WAKELATCH_TEST_APP;
    request.arguments = {request.executable, argument, folder_.path("instance")};
    request.environment = std::move(environment);
    request.standardOutput = posix::Stream::from(out.get());
    request.standardError = posix::Stream::from(err.get());
    std::string failure;
    app_ = posix::start(request, failure);
  }

  bool started() const { return app_.has_value(); }
  // Whether the app has printed `line` (the name of an engine operation that started).
  bool printed(const std::string& line) const {
    std::istringstream lines(readText(folder_.path("out")));
    for (std::string each; std::getline(lines, each);) {
      if (each == line) return true;
    }
    return false;
  }
  std::string errors() const { return readText(folder_.path("err")); }
  // The exit status (or 128 + the signal) once the app has ended within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout) {
    if (!status_ && waitUntil([&] { return ended(); }, timeout)) status_ = app_->wait();
    return status_;
  }

 private:
  posix::UniqueFd output(const std::string& name) const {
    return posix::openAt(AT_FDCWD, folder_.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Its pidfd turns readable when it has ended.
  bool ended() const {
    pollfd ready{app_->pidfd(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1;
  }

  TemporaryFolder folder_;
  std::optional<posix::Child> app_;  // killed and reaped when dropped
  std::optional<int> status_;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    display_ = VirtualDisplay::start(error);
    ASSERT_NE(display_, nullptr) << error;
    bus_ = SessionBus::start(userName(), error);
    ASSERT_NE(bus_, nullptr) << error;
  }

  std::vector<std::string> environment(std::vector<std::string> more = {}) const {
    std::vector<std::string> all = bus_->environment();
    all.push_back(display_->environmentEntry());
    all.push_back("PATH=/usr/bin:/bin");
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  // The app's push button with this title, once it is showing (and enabled, if asked).
  std::optional<AccessibleElement> waitForButton(const std::string& title, bool enabled) const {
    std::optional<AccessibleElement> button;
    waitUntil(
        [&] {
          button = findElement(bus_->elementsOf(applicationName), "push button", title);
          return button && button->showing && button->width > 0 && button->enabled == enabled;
        },
        limit);
    return button;
  }

  bool click(const AccessibleElement& element) const {
    return display_
               ->xdotool({"mousemove", std::to_string(element.centerX()),
                          std::to_string(element.centerY()), "click", "1"})
               .status == 0;
  }

  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<SessionBus> bus_;
};

struct QuitCase {
  const char* name;
  const char* probe;           // "installed", or "never" for a probe that never answers
  const char* press;           // the button pressed before quitting, if any
  const char* startedByPress;  // the engine operation that press starts
};

void PrintTo(const QuitCase& row, std::ostream* out) {
  *out << row.name;
}

class QuitWhileRunning : public AppTest, public ::testing::WithParamInterface<QuitCase> {};

// Quit ends the process at once and cleanly, whatever engine call is still running: the
// test app's engine calls never return.
TEST_P(QuitWhileRunning, EndsTheProcessCleanly) {
  const QuitCase& row = GetParam();
  RunningApp app(row.probe, environment({"LANG=C.UTF-8"}));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(waitUntil([&] { return app.printed("checkInstalled"); }, limit));
  if (row.press != nullptr) {
    std::optional<AccessibleElement> button = waitForButton(row.press, true);
    ASSERT_TRUE(button);
    ASSERT_TRUE(click(*button));
    ASSERT_TRUE(waitUntil([&] { return app.printed(row.startedByPress); }, limit));
    ASSERT_TRUE(waitForButton("Installing…", false));
  }
  std::optional<AccessibleElement> quit = waitForButton("Quit", true);
  ASSERT_TRUE(quit);
  ASSERT_TRUE(click(*quit));
  const std::optional<int> status = app.waitForExit(limit);
  ASSERT_TRUE(status) << "the app is still running after quit";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(app.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    AnyState, QuitWhileRunning,
    ::testing::Values(QuitCase{"ProbeRunning", "never", nullptr, nullptr},
                      QuitCase{"ProbeAnswered", "installed", nullptr, nullptr},
                      QuitCase{"InstallRunning", "never", "Install Lid Protection", "install"},
                      QuitCase{"RemovalRunning", "installed", "Remove Lid Protection", "remove"}),
    [](const ::testing::TestParamInfo<QuitCase>& row) { return std::string(row.param.name); });

struct LocaleCase {
  const char* name;
  std::vector<std::string> variables;
  const char* install;  // the install button's title
  const char* quit;
};

void PrintTo(const LocaleCase& row, std::ostream* out) {
  *out << row.name;
}

class Locale : public AppTest, public ::testing::WithParamInterface<LocaleCase> {};

// The translation follows the usual locale variables; the status line stays as written.
TEST_P(Locale, ChoosesTheTranslation) {
  const LocaleCase& row = GetParam();
  RunningApp app("never", environment(row.variables));
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(waitForButton(row.install, true));
  ASSERT_TRUE(waitForButton(row.quit, true));
  EXPECT_TRUE(findElement(bus_->elementsOf(applicationName), "label",
                          "Ready to install Lid Protection for Kavrel."));
}

INSTANTIATE_TEST_SUITE_P(
    Variables, Locale,
    ::testing::Values(
        LocaleCase{"Lang", {"LANG=de_DE.UTF-8"}, "Deckelschutz installieren", "Beenden"},
        LocaleCase{"LcAllOverLang",
                   {"LANG=en_US.UTF-8", "LC_ALL=de_AT.UTF-8"},
                   "Deckelschutz installieren",
                   "Beenden"},
        LocaleCase{"Language",
                   {"LANG=en_GB.UTF-8", "LANGUAGE=de:en"},
                   "Deckelschutz installieren",
                   "Beenden"},
        LocaleCase{"Untranslated", {"LANG=fr_FR.UTF-8"}, "Install Lid Protection", "Quit"},
        LocaleCase{"Posix", {"LANG=C.UTF-8"}, "Install Lid Protection", "Quit"}),
    [](const ::testing::TestParamInfo<LocaleCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kavrel::installer::ui
