/*
 * Runs the real pmset, ioreg, sudo and launchctl as separate processes on the default paths, as
 * root unless asUser names someone else. The tests watch what a script would see: exit status,
 * printed text, and the journal with its owner and mode. They count on /var/db/pmset being absent
 * at the start, since some expect no stored setting and others require their own mkdir of it to
 * succeed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "sandbox/testing/system_test.h"

namespace kavrel::power {
namespace {

using sandbox::testing::CommandResult;
using sandbox::testing::readText;
using sandbox::testing::run;
using sandbox::testing::RunOptions;
using sandbox::testing::sleepJournal;
using sandbox::testing::writeText;
using ::testing::HasSubstr;

const std::string kJournal = "/var/db/pmset/journal";

// Needed for pipes and redirections, which a plain argument list given to run cannot express.
CommandResult shell(const std::string& script, const RunOptions& options = {}) {
  return run({"/bin/sh", "-c", script}, options);
}

// What the Lid Protection scripts read: the second field of the first SleepDisabled line.
std::string sleepDisabled() {
  // From " SleepDisabled\t\t1" awk prints "1" and a newline. With no such line it prints nothing,
  // so an empty string means the setting was never stored.
  return shell("/usr/bin/pmset -g | /usr/bin/awk '/SleepDisabled/ {print $2; exit}'").out;
}

TEST(Pmset, RootChangesAreJournaledInOrderAndShownAsSleepDisabled) {
  EXPECT_EQ(sleepDisabled(), "");  // never set: no SleepDisabled line, as on a fresh Mac
  EXPECT_EQ(run({"/usr/bin/pmset", "-a", "disablesleep", "1"}).status, 0);
  EXPECT_EQ(sleepDisabled(), "1\n");
  // Setting the same value again changes nothing in the settings, yet it must add a second "1" to
  // the journal.
  EXPECT_EQ(run({"/usr/bin/pmset", "-a", "disablesleep", "1"}).status, 0);
  EXPECT_EQ(run({"/usr/bin/pmset", "-a", "disablesleep", "0"}).status, 0);
  EXPECT_EQ(sleepDisabled(), "0\n");
  EXPECT_THAT(sleepJournal(), ::testing::ElementsAre("1", "1", "0"));
  EXPECT_THAT(run({"/usr/bin/pmset", "-g"}).out,
              ::testing::StartsWith("System-wide power settings:\n SleepDisabled\t\t0\n"
                                    "Currently in use:\n"));
}

TEST(Pmset, RefusesChangesFromAliceButLetsHerRead) {
  CommandResult refused =
      run({"/usr/bin/pmset", "-a", "disablesleep", "1"}, sandbox::testing::asUser("alice"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "'/usr/bin/pmset' must be run as root...\n");
  // The refused call must not even have created the journal.
  EXPECT_NE(::access(kJournal.c_str(), F_OK), 0);
  EXPECT_EQ(sleepDisabled(), "");
  // Reading needs no root, so the uid check has to apply to changes only.
  CommandResult read = run({"/usr/bin/pmset", "-g"}, sandbox::testing::asUser("alice"));
  EXPECT_EQ(read.status, 0);
  EXPECT_THAT(read.out, HasSubstr("Currently in use:"));
}

TEST(Pmset, AliceChangesTheSettingThroughSudoWithHerPassword) {
  // sudo -S reads the password from standard input as a line, hence the newline after it.
  RunOptions alice = sandbox::testing::asUser("alice", sandbox::testing::userPassword() + "\n");
  CommandResult changed =
      run({"/usr/bin/sudo", "-S", "-p", "", "/usr/bin/pmset", "-a", "disablesleep", "1"}, alice);
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_THAT(sleepJournal(), ::testing::ElementsAre("1"));
}

TEST(Pmset, ReadsBatteryAndThermalFromTheSimulationFiles) {
  // No pmset change has run here to create the folder, so the test makes it, with a mode that lets
  // alice read the files in it.
  ASSERT_EQ(::mkdir("/var/db/pmset", 0755), 0);
  writeText("/var/db/pmset/battery", "percent = 92\nstate = discharging\nremaining = 4:10\n");
  // CPU_Scheduler_Limit is left out on purpose; the 100 expected for it below is the record's
  // default.
  writeText("/var/db/pmset/thermal", "CPU_Speed_Limit = 70\nCPU_Available_CPUs = 8\n");
  CommandResult battery = run({"/usr/bin/pmset", "-g", "batt"}, sandbox::testing::asUser("alice"));
  EXPECT_EQ(battery.out,
            "Now drawing from 'Battery Power'\n"
            " -InternalBattery-0 (id=4653155)\t92%; discharging; 4:10 remaining present: true\n");
  CommandResult thermal = run({"/usr/bin/pmset", "-g", "therm"}, sandbox::testing::asUser("alice"));
  // The match starts after the timestamp, which differs from run to run.
  EXPECT_THAT(thermal.out, HasSubstr(" CPU Power notify\n\tCPU_Scheduler_Limit \t= 100\n"
                                     "\tCPU_Available_CPUs \t= 8\n\tCPU_Speed_Limit \t= 70\n"));
  // Root gets the error as well: a broken file is reported with its path, value and key, and is
  // not passed over in favour of the machine's battery.
  writeText("/var/db/pmset/battery", "percent = lots\n");
  CommandResult broken = run({"/usr/bin/pmset", "-g", "batt"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "pmset: /var/db/pmset/battery: invalid value \"lots\" for percent\n");
}

// The sleep is asked of the power daemon, which launchd starts on demand as root: the
// journal stays root's, and alice's request is in it.
TEST(Pmset, AnyoneMayPutTheMachineToSleepAndTheJournalStaysRoots) {
  // Puts an entry by root into the journal first, so the daemon's lines have to be appended after
  // it.
  ASSERT_EQ(run({"/usr/bin/pmset", "-a", "disablesleep", "0"}).status, 0);
  const CommandResult asleep =
      run({"/usr/bin/pmset", "sleepnow"}, sandbox::testing::asUser("alice"));
  EXPECT_EQ(asleep.status, 0) << asleep.err;
  EXPECT_EQ(asleep.out, "Sleeping now...\n");
  EXPECT_EQ(run({"/usr/bin/pmset", "sleepnow"}, sandbox::testing::asUser("bob")).status, 0);
  // The journal keeps the order of the calls and does not say who asked: alice's and bob's lines
  // read the same.
  EXPECT_THAT(sleepJournal(), ::testing::ElementsAre("0", "sleepnow", "sleepnow"));
  struct stat journal {};
  ASSERT_EQ(::stat(kJournal.c_str(), &journal), 0);
  // Root owns the file and others may only read it, although two ordinary users caused lines in
  // it.
  EXPECT_EQ(journal.st_uid, 0u);
  EXPECT_EQ(journal.st_mode & 07777, 0644u);
  // The line has the journal's own form, so only the file's permissions can make this append fail.
  EXPECT_NE(
      shell("echo '1.000000000 sleepnow' >> " + kJournal, sandbox::testing::asUser("alice")).status,
      0);
  // The daemon loops over its requests, so it is still running after it has answered two.
  EXPECT_THAT(run({"/bin/launchctl", "print", "system/com.kavrel.platform.powerd"}).out,
              HasSubstr("state = running"));
}

TEST(Ioreg, ReadsTheLidFromTheSimulationFileAndWithoutOneShowsNone) {
  // grep fails when it finds nothing, so the tests compare the output and leave the status alone.
  const std::string ask =
      "/usr/sbin/ioreg -r -k AppleClamshellState -d 1 | /usr/bin/grep AppleClamshellState";
  EXPECT_EQ(shell(ask, sandbox::testing::asUser("alice")).out, "") << "no lid file, no lid switch";
  ASSERT_EQ(::mkdir("/var/db/pmset", 0755), 0);
  writeText("/var/db/pmset/lid", "closed = yes\n");
  EXPECT_EQ(shell(ask, sandbox::testing::asUser("alice")).out,
            "    \"AppleClamshellState\" = Yes\n");
  // Each ioreg run reads the file afresh, so the new state shows at once.
  writeText("/var/db/pmset/lid", "closed = no\n");
  EXPECT_EQ(shell(ask, sandbox::testing::asUser("alice")).out,
            "    \"AppleClamshellState\" = No\n");
}

}  // namespace
}  // namespace kavrel::power
