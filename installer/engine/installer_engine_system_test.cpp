// The installer engine in the sandbox, as alice, with everything real: SMJobBless with the
// sandbox's password prompt, the power helper under launchd, osacompile, launchctl, pmset
// and sudo. The engine runs in its driver, an app bundle signed as the installer app.
// Every test case has a fresh sandbox of its own and runs there as root.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "helper/sudoers_rule.h"
#include "installer/engine/installer_engine.h"
#include "installer/engine/scripts/scripts.h"
#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::installer {
namespace {

using sandbox::testing::asUser;
using sandbox::testing::CommandResult;
using sandbox::testing::readText;
using sandbox::testing::run;
using sandbox::testing::sleepJournal;
using sandbox::testing::waitUntil;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// launchd starts the watchdog in its own time after the install returns, so its state is polled
// for up to this long.
constexpr auto patience = std::chrono::seconds(20);
const std::string driver = "/Applications/WakelatchDriver.app/Contents/MacOS/WakelatchDriver";
const std::string mainApp = "/Applications/Kavrel.app/Contents/MacOS/Kavrel";
// These paths come from the engine's own rule for an absolute home, which also gives a state
// folder, so the optional below holds a value.
const InstallerLocations alice = InstallerLocations::forHome("/Users/alice");
const std::string scriptsFolder = alice.scriptsDirectory;
const std::string stateFolder = *alice.stateDirectory;
const std::string agentFile = alice.launchAgentFile;
const std::string watchdogFile = stateFolder + "/wakelatch-watchdog.sh";
const std::string ruleFile = "/private/etc/sudoers.d/kavrel_wakelatch";

CommandResult asAlice(const std::vector<std::string>& argv) {
  // The test process is root, but the installer writes to its user's home and loads the agent into
  // that user's domain, so its commands have to run as alice.
  return run(argv, asUser("alice"));
}

CommandResult engine(const std::string& operation) {
  return asAlice({driver, operation});
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link whose target is gone still counts as left behind.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> scriptsLeft() {
  return sandbox::testing::entriesOf(scriptsFolder);
}

bool watchdogRuns() {
  // print fails when the agent is not loaded in the domain of user 501; a loaded agent without a
  // live process passes that check and fails the search for its state.
  const CommandResult shown =
      asAlice({"/bin/launchctl", "print", "gui/501/com.kavrel.wakelatch.watchdog"});
  return shown.status == 0 && shown.out.find("state = running") != std::string::npos;
}

// alice's account as a fresh one has it, with the LaunchAgents folder; sudo's password
// prompt answered at once with her password.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made as alice so that she owns it: the engine does not create this folder and fails when it
    // is missing.
    ASSERT_EQ(asAlice({"/bin/mkdir", "-p", "/Users/alice/Library/LaunchAgents"}).status, 0);
    servicemanagement::testing::answerPrompts(servicemanagement::testing::Answer::password);
  }

  static void installed() {
    const CommandResult installing = engine("install");
    ASSERT_EQ(installing.status, 0) << installing.out << installing.err;
    ASSERT_EQ(installing.out, "Lid Protection installed. Return to Kavrel and arm.\n");
  }
};

TEST_F(Engine, InstallsEverythingAndTheProbeSeesIt) {
  installed();

  EXPECT_THAT(scriptsLeft(), ElementsAre("wakelatch-disable.scpt", "wakelatch-enable.scpt",
                                         "wakelatch-renew.scpt", "wakelatch-status.scpt"));
  EXPECT_EQ(readText(watchdogFile), scripts::watchdogText());
  struct stat st {};
  ASSERT_EQ(::stat(watchdogFile.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits in the comparison, so exactly owner read, write and
  // execute passes.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(readText(agentFile), InstallerEngine::launchAgentText(watchdogFile));
  EXPECT_EQ(readText(ruleFile), helper::sudoersRuleText("alice"));
  ASSERT_EQ(::stat(ruleFile.c_str(), &st), 0);
  // sudo refuses a rule file that root does not own or that others can write, so owner and mode
  // matter as much as the text.
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_TRUE(waitUntil(watchdogRuns, patience));

  const CommandResult probed = engine("check");
  EXPECT_EQ(probed.status, 0) << probed.err;
  EXPECT_EQ(probed.out, "installed\n");
}

TEST_F(Engine, ACancelledPasswordPromptShowsThePlatformsWordsAndWritesNothing) {
  servicemanagement::testing::answerPrompts(servicemanagement::testing::Answer::cancel);
  const CommandResult installing = engine("install");
  EXPECT_EQ(installing.status, 1);
  EXPECT_EQ(installing.out,
            "The operation couldn\u2019t be completed. (CFErrorDomainLaunchd error 4.)\n");
  // Blessing comes before the first file is written, so after a refused prompt even the folders
  // the install would make are absent.
  EXPECT_FALSE(exists(scriptsFolder));
  EXPECT_FALSE(exists("/Users/alice/Library/Application Support/Kavrel"));
  EXPECT_THAT(sandbox::testing::entriesOf("/Users/alice/Library/LaunchAgents"), IsEmpty());
  EXPECT_FALSE(exists(ruleFile));
}

TEST_F(Engine, ArmsThroughTheMainAppAndRemovalDisarmsAndTakesEverything) {
  installed();
  const CommandResult armed = asAlice({mainApp, "run-script", "wakelatch-enable"});
  ASSERT_EQ(armed.status, 0) << armed.err;
  EXPECT_EQ(armed.out, "Lid Protection enabled.\n");
  // Each also holds for an empty list; the first matcher makes sure that arming really wrote the
  // setting.
  EXPECT_THAT(sleepJournal(), AllOf(Not(IsEmpty()), Each("1")));

  const CommandResult removed = engine("remove");
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Lid Protection removed. Normal macOS sleep is restored.\n");
  // The watchdog may have asserted the setting again meanwhile; the disarm comes last.
  const std::vector<std::string> journal = sleepJournal();
  // Arming and disarming give at least one entry each, for example 1, 0; with a watchdog renewal
  // in between it is 1, 1, 0. The check also keeps back() off an empty list.
  ASSERT_GE(journal.size(), 2u);
  EXPECT_EQ(journal.back(), "0");
  EXPECT_THAT(std::vector(journal.begin(), journal.end() - 1), Each("1"));
  EXPECT_FALSE(exists(ruleFile));
  EXPECT_FALSE(exists(agentFile));
  EXPECT_FALSE(exists(stateFolder));
  EXPECT_THAT(scriptsLeft(), IsEmpty());
  EXPECT_FALSE(watchdogRuns());
  // Asked as root in the system domain: removal takes the rule and alice's files but does not
  // unregister the helper.
  EXPECT_EQ(run({"/bin/launchctl", "print", "system/com.kavrel.app.helper"}).status, 0)
      << "the helper stays registered";

  const CommandResult probed = engine("check");
  EXPECT_EQ(probed.status, 1);
  EXPECT_EQ(probed.out, "not installed\n");
}

TEST_F(Engine, RemovalWhileArmedRestoresTheSavedSetting) {
  // Sleep is already disabled before arming, so the saved setting is 1 and disarming has to write
  // 1 back, not 0.
  ASSERT_EQ(run({"/usr/bin/pmset", "-a", "disablesleep", "1"}).status, 0);
  installed();
  ASSERT_EQ(asAlice({mainApp, "run-script", "wakelatch-enable"}).status, 0);
  EXPECT_EQ(readText(stateFolder + "/snapshot"), "1\n");

  const CommandResult removed = engine("remove");
  EXPECT_EQ(removed.status, 0) << removed.err;
  const std::vector<std::string> journal = sleepJournal();
  EXPECT_GE(journal.size(), 3u);
  EXPECT_THAT(journal, Each("1")) << "sleep was never allowed on the way";
  EXPECT_FALSE(exists(stateFolder));
}

TEST_F(Engine, RemovalWithoutAReachableHelperKeepsEveryArtefact) {
  installed();
  // With the helper's job unloaded, the request to remove the rule fails. That step comes before
  // the files, so scripts, agent and watchdog stay for another try.
  ASSERT_EQ(run({"/bin/launchctl", "bootout", "system/com.kavrel.app.helper"}).status, 0);

  const CommandResult removed = engine("remove");
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.out, "Lid Protection permissions could not be removed.\n");
  EXPECT_EQ(scriptsLeft().size(), 4u);
  EXPECT_TRUE(exists(agentFile));
  EXPECT_TRUE(exists(watchdogFile));
  EXPECT_TRUE(exists(ruleFile));
  EXPECT_EQ(engine("check").out, "not installed\n");
}

// Something of root's in the state folder that alice cannot delete.
void plantUndeletable(const std::string& folder) {
  // Deleting an entry takes write permission on the folder that holds it: alice may not empty
  // locked, and a folder that is not empty cannot be removed.
  ASSERT_EQ(run({"/bin/mkdir", "-p", folder + "/locked"}).status, 0);
  sandbox::testing::writeText(folder + "/locked/file", "x", 0644, 0, 0);
  ASSERT_EQ(::chmod((folder + "/locked").c_str(), 0755), 0);
}

TEST_F(Engine, AStateFolderThatCannotBeDeletedFailsTheRemovalAfterTheRuleIsGone) {
  installed();
  plantUndeletable(stateFolder);

  const CommandResult removed = engine("remove");
  EXPECT_EQ(removed.status, 1);
  EXPECT_EQ(removed.out, "Lid Protection files could not be removed.\n");
  // The state folder is the last item deleted, so everything before it is already gone when the
  // error stops the removal.
  EXPECT_FALSE(exists(ruleFile));
  EXPECT_FALSE(exists(agentFile));
  EXPECT_THAT(scriptsLeft(), IsEmpty());
}

// A LaunchAgent alice cannot replace or delete fails the install; the clean-up still
// takes the scripts and the watchdog.
TEST_F(Engine, AFailedInstallTakesWhatItCanEvenPastAnUndeletableAgent) {
  // Root takes the folder as well as the file, because whoever can write to the folder could
  // delete the file and put another in its place.
  ASSERT_EQ(::chown("/Users/alice/Library/LaunchAgents", 0, 0), 0);
  ASSERT_EQ(::chmod("/Users/alice/Library/LaunchAgents", 0755), 0);
  sandbox::testing::writeText(agentFile, "<plist/>", 0644, 0, 0);

  const CommandResult installing = engine("install");
  EXPECT_EQ(installing.status, 1);
  EXPECT_EQ(installing.out, "Lid Protection files could not be installed.\n");
  EXPECT_THAT(scriptsLeft(), IsEmpty());
  EXPECT_FALSE(exists(stateFolder));
  EXPECT_FALSE(exists(ruleFile));
}

// Installing again while armed, and failing: the clean-up disarms before it deletes the
// state folder that holds the saved setting, so sleep is allowed again.
TEST_F(Engine, AFailedReinstallWhileArmedGivesSleepBack) {
  installed();
  ASSERT_EQ(asAlice({mainApp, "run-script", "wakelatch-enable"}).status, 0);
  ASSERT_EQ(sleepJournal().back(), "1");
  // Without this folder the second install fails when it writes the agent, at a point where the
  // first install is still armed.
  ASSERT_EQ(run({"/bin/rm", "-rf", "/Users/alice/Library/LaunchAgents"}).status, 0);

  const CommandResult installing = engine("install");
  EXPECT_EQ(installing.status, 1);
  EXPECT_EQ(installing.out, "Lid Protection files could not be installed.\n");
  EXPECT_EQ(sleepJournal().back(), "0") << "sleep stays disabled with nothing to restore it";
  EXPECT_FALSE(exists(stateFolder));
}

// A folder of alice's where an artefact's file goes fails the install, as any file that
// cannot be written does; the clean-up deletes files and links there, never a folder.
TEST_F(Engine, AFolderAtAnArtefactsPathSurvivesTheFailedInstallWithWhatItHolds) {
  // The two obstacles stop the install at different steps: renew fails while the scripts compile,
  // the agent only after all four scripts and the watchdog are written.
  for (const std::string& path : {agentFile, scriptsFolder + "/wakelatch-renew.scpt"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(asAlice({"/bin/mkdir", "-p", path}).status, 0);
    ASSERT_EQ(asAlice({"/bin/sh", "-c", "echo notes > '" + path + "/alice.txt'"}).status, 0);

    const CommandResult installing = engine("install");
    EXPECT_EQ(installing.status, 1);
    EXPECT_EQ(installing.out, "Lid Protection files could not be installed.\n");
    EXPECT_EQ(readText(path + "/alice.txt"), "notes\n");
    EXPECT_FALSE(exists(stateFolder));
    EXPECT_FALSE(exists(ruleFile));
    // Cleared so that the next round meets only its own obstacle and the install at the end meets
    // none.
    ASSERT_EQ(run({"/bin/rm", "-rf", path}).status, 0);
  }
  installed();
}

TEST_F(Engine, WithoutALaunchAgentsFolderTheInstallFailsAndLeavesNoArtefacts) {
  ASSERT_EQ(run({"/bin/rm", "-rf", "/Users/alice/Library/LaunchAgents"}).status, 0);
  const CommandResult installing = engine("install");
  EXPECT_EQ(installing.status, 1);
  EXPECT_EQ(installing.out, "Lid Protection files could not be installed.\n");
  // The scripts were compiled before the agent failed, so the empty folder shows the clean-up at
  // work.
  EXPECT_THAT(scriptsLeft(), IsEmpty());
  EXPECT_FALSE(exists(stateFolder));
  EXPECT_FALSE(exists(ruleFile));
  EXPECT_EQ(engine("check").out, "not installed\n");
}

}  // namespace
}  // namespace kavrel::installer
