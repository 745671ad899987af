/*
 * Runs SMJobBless against an app bundle built in a temporary folder, with a shell script in sudo's
 * place, so neither root nor a password is needed. The fixture lays out the bundle and a
 * successful answer; a test then changes one part, calls bless() and compares the error code. What
 * reached sudo is read back from the files the script leaves beside itself, and their absence
 * shows that a call was turned down before sudo was started.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/codesign/testing.h"
#include "platform/posix/temporary_folder.h"
#include "platform/servicemanagement/service_management.h"

namespace kavrel::servicemanagement {
namespace {

using posix::testing::TemporaryFolder;

constexpr std::string_view label = "com.kavrel.app.helper";

// An app bundle with the built helper, and a sudo that records how it was called and then
// answers with the files `reply` (its standard output) and `status` (its exit status).
class SMJobBlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.folder("Test Bless.app/Contents/MacOS");
    folder_.folder("Test Bless.app/Contents/Library/LaunchServices");
    settings_.executable = folder_.file("Test Bless.app/Contents/MacOS/app", "app", 0755);
    // The percent sign is there for the prompt test, since sudo expands percent escapes in the
    // text given with -p.
    writeInfo("<key>CFBundleName</key><string>Test 100%</string>");
    ASSERT_TRUE(codesign::testing::copyFile(KAVREL_HELPER_EXECUTABLE, helperPath()));
    // The script first changes to its own folder, because it starts in the test's working
    // directory while reply and status lie beside it. It saves "$@", which leaves out the
    // program's own name, so the recorded list begins with -A.
    settings_.sudo = folder_.file("sudo",
                                  "#!/bin/sh\n"
                                  "cd \"$(dirname \"$0\")\"\n"
                                  "printf '%s\\n' \"$@\" > arguments\n"
                                  "env > environment\n"
                                  "cat reply\n"
                                  "exit \"$(cat status)\"\n",
                                  0755);
    // The script never runs this tool; it only has to exist and be executable, which SMJobBless
    // checks before it calls sudo.
    settings_.blessingTool = folder_.file("blesshelper", "#!/bin/true\n", 0755);
    answer("blesshelper verdict 0\n", 0);
    // 19 is 1 + 2 + 16: interaction allowed, extend rights and pre-authorize.
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 19, &authorization_), errAuthorizationSuccess);
  }
  void TearDown() override { AuthorizationFree(authorization_, kAuthorizationFlagDefaults); }

  std::string helperPath() const {
    return folder_.path("Test Bless.app/Contents/Library/LaunchServices/" + std::string(label));
  }
  void writeInfo(const std::string& entries) const {
    folder_.file("Test Bless.app/Contents/Info.plist",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                     entries + "</dict></plist>\n");
  }
  // Takes effect at the next call of the script, so a test can change the answer between two
  // blessings.
  void answer(const std::string& reply, int status) const {
    folder_.file("reply", reply);
    folder_.file("status", std::to_string(status) + "\n");
  }
  std::vector<std::string> sudoArguments() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_.path("arguments"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The code of the error SMJobBless gave, 0 when it succeeded.
  long bless(std::string_view domain = kSMDomainSystemLaunchd, std::string_view name = label) {
    CFErrorRef error = std::make_shared<const CFError>();  // replaced either way
    const bool blessed = SMJobBless(domain, name, authorization_, &error, settings_);
    if (blessed) {
      EXPECT_EQ(error, nullptr);
      return 0;
    }
    EXPECT_NE(error, nullptr);
    // -1 is no kSMError code and not the 0 of success, so a failure that set no error matches no
    // expected result.
    return error ? error->code : -1;
  }

  TemporaryFolder folder_;
  BlessingSettings settings_;
  AuthorizationRef authorization_ = nullptr;
};

TEST_F(SMJobBlessTest, RunsTheToolThroughSudoWithTheAppsNameInThePrompt) {
  EXPECT_EQ(bless(), 0);
  // The name "Test 100%" arrives as "Test 100%%", which sudo shows with a single percent sign. The
  // "--" ends sudo's options, so the tool and label after it cannot be taken for any.
  EXPECT_EQ(sudoArguments(),
            (std::vector<std::string>{"-A", "-k", "-p",
                                      "Test 100%% is trying to install a new helper tool.", "--",
                                      settings_.blessingTool, std::string(label)}));
}

// sudo runs the askpass its environment names, and hands that environment to it.
TEST_F(SMJobBlessTest, SudoGetsTheDisplayAndLocaleAloneNeverTheCallersEnvironment) {
  const std::vector<std::pair<const char*, const char*>> callers = {
      {"SUDO_ASKPASS", "/Users/alice/bin/fake-prompt"},
      {"QT_PLUGIN_PATH", "/Users/alice/plugins"},
      {"LD_PRELOAD", "/Users/alice/no-such-library.so"},
      {"DISPLAY", ":7.1"},
      {"LANG", "de_DE.UTF-8"},
      {"LANGUAGE", "de:en"},
      {"LC_ALL", "../../evil"}};
  for (const auto& [name, value] : callers) ASSERT_EQ(::setenv(name, value, 1), 0);
  const bool blessed =
      SMJobBless(kSMDomainSystemLaunchd, label, authorization_, nullptr, settings_);
  // Cleared before the first assertion on the result: a failing ASSERT leaves the test at once,
  // and LD_PRELOAD and the rest would stay set for later tests.
  for (const auto& [name, value] : callers) ::unsetenv(name);
  ASSERT_TRUE(blessed);
  std::vector<std::string> environment;
  std::ifstream in(folder_.path("environment"));
  for (std::string line; std::getline(in, line);) {
    // What the shell that stands in for sudo sets for itself.
    if (line.starts_with("PWD=") || line.starts_with("OLDPWD=") || line.starts_with("SHLVL=") ||
        line.starts_with("_=")) {
      continue;
    }
    environment.push_back(line);
  }
  std::sort(environment.begin(), environment.end());
  // Of the seven variables set above three arrive. LC_ALL, whose value is a path and no locale
  // name, is dropped along with the askpass, plugin and preload settings.
  EXPECT_EQ(environment,
            (std::vector<std::string>{"DISPLAY=:7.1", "LANG=de_DE.UTF-8", "LANGUAGE=de:en"}));
}

TEST_F(SMJobBlessTest, TakesTheToolsVerdictAndSudosRefusal) {
  // The tool exits with 100 plus its verdict, so verdict 3 comes with 103 and 10 with 110. Exit
  // status 1 means a refusal by sudo only when nothing was printed; verdict 0 with status 1, or
  // silence with status 0 or 102, ends as an internal failure.
  const struct {
    const char* reply;
    int status;
    long code;
  } cases[] = {
      {"blesshelper verdict 3\n", 103, kSMErrorInvalidSignature},
      {"blesshelper verdict 10\n", 110, kSMErrorInvalidPlist},
      {"blesshelper verdict 2\n", 102, kSMErrorInternalFailure},
      {"", 1, kSMErrorAuthorizationFailure},  // cancelled, wrong password, not an administrator
      {"blesshelper verdict 0\n", 1, kSMErrorInternalFailure},
      {"", 0, kSMErrorInternalFailure},
      {"", 102, kSMErrorInternalFailure},
      {"something else\n", 1, kSMErrorInternalFailure},
  };
  for (const auto& c : cases) {
    answer(c.reply, c.status);
    EXPECT_EQ(bless(), c.code) << c.reply << " " << c.status;
  }
}

TEST_F(SMJobBlessTest, ChecksWhatItCanBeforeAskingForAPassword) {
  EXPECT_EQ(bless("kSMDomainUserLaunchd"), kSMErrorInternalFailure);
  // A label that climbs out of its folder is refused as a label, while the well-formed one below
  // gets as far as the search in the bundle and fails there.
  EXPECT_EQ(bless(kSMDomainSystemLaunchd, "../com.kavrel.app.helper"), kSMErrorInternalFailure);
  EXPECT_EQ(bless(kSMDomainSystemLaunchd, "com.kavrel.other"), kSMErrorJobPlistNotFound);

  CFErrorRef error;
  EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, label, nullptr, &error, settings_));
  EXPECT_EQ(error->code, kSMErrorAuthorizationFailure);
  // A freed reference is not null but no longer live, and has to be refused just as null is.
  AuthorizationRef freed = nullptr;
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, 19, &freed), errAuthorizationSuccess);
  ASSERT_EQ(AuthorizationFree(freed, 0), errAuthorizationSuccess);
  EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, label, freed, &error, settings_));
  EXPECT_EQ(error->code, kSMErrorAuthorizationFailure);

  writeInfo("<key>a</key>");
  EXPECT_EQ(bless(), kSMErrorInvalidPlist);
  // An empty dictionary parses again, so the next failures come from the helper and not from
  // Info.plist.
  writeInfo("");
  std::filesystem::copy_file(KAVREL_PLAIN_PROGRAM, helperPath(),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(bless(), kSMErrorInvalidPlist);  // a helper without its lists
  std::filesystem::remove(helperPath());
  EXPECT_EQ(bless(), kSMErrorJobPlistNotFound);
  // Writing this file is the first thing the script does after changing folder, and the fixture's
  // folder is new for each test, so no earlier run can have left it.
  EXPECT_FALSE(std::filesystem::exists(folder_.path("arguments")));  // sudo never ran
  // Without an error out-parameter the answer is the same.
  EXPECT_FALSE(SMJobBless(kSMDomainSystemLaunchd, label, authorization_, nullptr, settings_));
}

TEST_F(SMJobBlessTest, AnAppOutsideABundleHasNoHelper) {
  settings_.executable = folder_.file("loose", "app", 0755);
  EXPECT_EQ(bless(), kSMErrorJobPlistNotFound);
  // A path that does not exist fails while it is being resolved, before any bundle is looked for,
  // hence the different code.
  settings_.executable = folder_.path("missing");
  EXPECT_EQ(bless(), kSMErrorInternalFailure);
}

TEST_F(SMJobBlessTest, AMissingToolIsNoAuthorizationFailure) {
  settings_.blessingTool = folder_.path("no-such-tool");
  // Were sudo reached, silence with status 1 would be reported as an authorization failure, code
  // 4. The check that the tool is executable comes first and gives code 2.
  answer("", 1);  // what sudo says for a command it cannot find
  EXPECT_EQ(bless(), kSMErrorInternalFailure);
}

}  // namespace
}  // namespace kavrel::servicemanagement
