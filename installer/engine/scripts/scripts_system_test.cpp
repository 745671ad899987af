// The real scripts in the sandbox: compiled with osacompile and run as alice through the
// main-app stand-in and the user-script task, with a real sudoers drop-in and the pmset
// stand-in; the watchdog run by zsh with heartbeats dated against a clock the test stops.
// Every test case has a fresh sandbox of its own and runs there as root.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "helper/sudoers_rule.h"
#include "installer/engine/scripts/scripts.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::installer::scripts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sandbox::testing::CommandResult;
using sandbox::testing::readText;
using sandbox::testing::run;
using sandbox::testing::sleepJournal;
using sandbox::testing::waitUntil;
using sandbox::testing::writeText;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr uid_t aliceUid = 501;
constexpr gid_t staffGid = 20;
const std::string mainApp = "/Applications/Kavrel.app/Contents/MacOS/Kavrel";
const std::string home = "/Users/alice";
const std::string scriptsFolder = home + "/Library/Application Scripts/com.tamsel.kavrel";
const std::string stateFolder = home + "/Library/Application Support/Kavrel/Wakelatch";
const std::string activeFile = stateFolder + "/active";
const std::string snapshotFile = stateFolder + "/snapshot";
const std::string ruleFile = "/private/etc/sudoers.d/kavrel_wakelatch";

CommandResult asAlice(const std::vector<std::string>& argv) {
  sandbox::testing::RunOptions options;
  options.user = "alice";
  return run(argv, options);
}

// A folder of alice's, with its parents.
void makeAliceFolder(const std::string& path) {
  const CommandResult made = asAlice({"/bin/mkdir", "-p", path});
  ASSERT_EQ(made.status, 0) << made.err;
}

void installRule() {
  writeText(ruleFile, helper::sudoersRuleText("alice"), 0440, 0, 0);
}

void setSleepDisabled(int value) {
  const CommandResult set = run({"/usr/bin/pmset", "-a", "disablesleep", std::to_string(value)});
  ASSERT_EQ(set.status, 0) << set.err;
}

std::string sleepDisabledLine() {
  const CommandResult shown = run({"/usr/bin/pmset", "-g"});
  const std::size_t at = shown.out.find("SleepDisabled");
  if (at == std::string::npos) return "";
  return shown.out.substr(at, shown.out.find('\n', at) - at);
}

class Scripts : public testing::Test {
 protected:
  // Compiles the four scripts as the installer does: source beside the destination,
  // osacompile -o DEST SRC, source removed.
  void SetUp() override {
    makeAliceFolder(scriptsFolder);
    for (const auto& [name, source] :
         {std::pair{enableScriptName, enableSource()}, std::pair{renewScriptName, renewSource()},
          std::pair{disableScriptName, disableSource()},
          std::pair{statusScriptName, statusSource()}}) {
      const std::string destination = scriptsFolder + "/" + std::string(name);
      const std::string temporary = destination.substr(0, destination.size() - 4) + "applescript";
      writeText(temporary, std::string(source), 0644, aliceUid, staffGid);
      const CommandResult compiled = asAlice({"/usr/bin/osacompile", "-o", destination, temporary});
      ASSERT_EQ(compiled.status, 0) << compiled.err;
      fs::remove(temporary);
    }
  }

  static CommandResult script(const std::string& verb) {
    return asAlice({mainApp, "run-script", "wakelatch-" + verb});
  }

  static void expectSuccess(const CommandResult& ran, const std::string& text) {
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, text + "\n");
  }
};

TEST_F(Scripts, EnableSnapshotsZeroWhenPmsetHasNoSettingYet) {
  installRule();
  ASSERT_EQ(sleepDisabledLine(), "");
  expectSuccess(script("enable"), "Lid Protection enabled.");
  EXPECT_EQ(readText(snapshotFile), "0\n");
  EXPECT_TRUE(fs::exists(activeFile));
  EXPECT_THAT(sleepJournal(), ElementsAre("1"));
  EXPECT_EQ(sleepDisabledLine(), "SleepDisabled\t\t1");
}

TEST_F(Scripts, EnableSnapshotsZero) {
  installRule();
  setSleepDisabled(0);
  expectSuccess(script("enable"), "Lid Protection enabled.");
  EXPECT_EQ(readText(snapshotFile), "0\n");
  EXPECT_THAT(sleepJournal(), ElementsAre("0", "1"));
}

TEST_F(Scripts, EnableSnapshotsOneAndDisableGivesItBack) {
  installRule();
  setSleepDisabled(1);
  expectSuccess(script("enable"), "Lid Protection enabled.");
  EXPECT_EQ(readText(snapshotFile), "1\n");
  expectSuccess(script("disable"), "Lid Protection disabled.");
  EXPECT_THAT(sleepJournal(), ElementsAre("1", "1", "1"));
  EXPECT_FALSE(fs::exists(activeFile));
  EXPECT_FALSE(fs::exists(snapshotFile));
  EXPECT_EQ(sleepDisabledLine(), "SleepDisabled\t\t1");
}

TEST_F(Scripts, TwoEnablesKeepTheFirstSnapshot) {
  installRule();
  setSleepDisabled(0);
  expectSuccess(script("enable"), "Lid Protection enabled.");
  expectSuccess(script("enable"), "Lid Protection enabled.");
  EXPECT_EQ(readText(snapshotFile), "0\n");
  expectSuccess(script("disable"), "Lid Protection disabled.");
  EXPECT_THAT(sleepJournal(), ElementsAre("0", "1", "1", "0"));
  EXPECT_FALSE(fs::exists(activeFile));
  EXPECT_FALSE(fs::exists(snapshotFile));
}

TEST_F(Scripts, DisableWithoutASnapshotLeavesEverythingAlone) {
  installRule();
  makeAliceFolder(stateFolder);
  expectSuccess(script("renew"), "Lid Protection renewed.");
  expectSuccess(script("disable"), "Lid Protection was already disabled.");
  EXPECT_TRUE(fs::exists(activeFile));
  EXPECT_THAT(sleepJournal(), IsEmpty());
}

TEST_F(Scripts, RenewNeedsTheStateFolder) {
  const CommandResult failed = script("renew");
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, testing::StartsWith("error 1: "));
  EXPECT_FALSE(fs::exists(stateFolder));

  makeAliceFolder(stateFolder);
  expectSuccess(script("renew"), "Lid Protection renewed.");
  EXPECT_TRUE(fs::exists(activeFile));
  EXPECT_THAT(sleepJournal(), IsEmpty());
}

// The watchdog's agent, loaded into alice's gui domain as the installer loads it.
void loadWatchdogAgent() {
  makeAliceFolder(stateFolder);
  const std::string watchdog = stateFolder + "/" + std::string(watchdogName);
  writeText(watchdog, std::string(watchdogText()), 0700, aliceUid, staffGid);
  const std::string agent = home + "/Library/LaunchAgents/com.kavrel.wakelatch.watchdog.plist";
  writeText(agent,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "  <key>Label</key><string>com.kavrel.wakelatch.watchdog</string>\n"
            "  <key>ProgramArguments</key><array><string>/bin/zsh</string><string>" +
                watchdog +
                "</string></array>\n"
                "  <key>RunAtLoad</key><true/>\n  <key>KeepAlive</key><true/>\n</dict>\n</plist>\n",
            0644, aliceUid, staffGid);
  const CommandResult loaded = asAlice({"/bin/launchctl", "bootstrap", "gui/501", agent});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
}

// Ready only when the rule exists, sudo lets alice run both commands by it, and the
// watchdog agent runs; else the probe offers the install, which repairs it.
TEST_F(Scripts, StatusIsReadyOnlyWhenTheProtectionCanWork) {
  loadWatchdogAgent();
  const CommandResult failed = script("status");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "error 1: The command exited with a non-zero status.\n");
  installRule();
  expectSuccess(script("status"), "Lid Protection ready.");

  struct BrokenRule {
    const char* what;
    std::string text;
    mode_t mode;
  };
  for (const BrokenRule& rule : std::vector<BrokenRule>{
           {"a rule for someone else", helper::sudoersRuleText("bob"), 0440},
           {"a rule that asks for a password",
            "alice ALL = (root) /usr/bin/pmset -a disablesleep 0, /usr/bin/pmset -a disablesleep "
            "1\n",
            0440},
           {"a rule sudo ignores: others may write it", helper::sudoersRuleText("alice"), 0666}}) {
    SCOPED_TRACE(rule.what);
    writeText(ruleFile, rule.text, rule.mode, 0, 0);
    EXPECT_EQ(script("status").status, 1);
  }
  installRule();
  expectSuccess(script("status"), "Lid Protection ready.");

  const CommandResult bootedOut =
      asAlice({"/bin/launchctl", "bootout", "gui/501/com.kavrel.wakelatch.watchdog"});
  ASSERT_EQ(bootedOut.status, 0) << bootedOut.err;
  EXPECT_EQ(script("status").status, 1) << "the watchdog is not running";
}

TEST_F(Scripts, EnableWithoutTheRuleKeepsTheSnapshotAndArmsNothing) {
  const CommandResult failed = script("enable");
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.err, testing::HasSubstr("sudo"));
  EXPECT_EQ(readText(snapshotFile), "0\n");
  EXPECT_FALSE(fs::exists(activeFile));
  EXPECT_THAT(sleepJournal(), IsEmpty());

  // A later disable still restores from that snapshot.
  installRule();
  expectSuccess(script("disable"), "Lid Protection disabled.");
  EXPECT_THAT(sleepJournal(), ElementsAre("0"));
  EXPECT_FALSE(fs::exists(snapshotFile));
}

// The watchdog as the installer writes it, run by zsh as alice, beside the scripts.
class Watchdog : public Scripts {
 protected:
  void SetUp() override {
    Scripts::SetUp();
    installRule();
    makeAliceFolder(stateFolder);
    fs::create_directories("/var/db/pmset");
    setBattery("percent = 80\nstate = charging\n");
    setThermal("CPU_Scheduler_Limit = 100\nCPU_Speed_Limit = 100\n");
    writeWatchdog(std::string(watchdogText()));
  }

  static void writeWatchdog(const std::string& text) {
    writeText(stateFolder + "/" + std::string(watchdogName), text, 0700, aliceUid, staffGid);
  }

  void TearDown() override {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    // Whatever zsh printed is a fault in the script.
    EXPECT_EQ(readText("/tmp/watchdog.log"), "");
  }

  static void setBattery(const std::string& text) {
    writeText("/var/db/pmset/battery", text, 0644, 0, 0);
  }
  static void setThermal(const std::string& text) {
    writeText("/var/db/pmset/thermal", text, 0644, 0, 0);
  }
  static void writeSnapshot(const std::string& value) {
    writeText(snapshotFile, value + "\n", 0644, aliceUid, staffGid);
  }

  // A heartbeat `age` seconds old by the watchdog's clock, which stands still from here on
  // at this second, so that the age it reads is exactly `age` however long its pass takes.
  static void heartbeat(int age) {
    const std::time_t now = std::time(nullptr);
    stopClock(now);
    writeText(activeFile, "", 0644, aliceUid, staffGid);
    const timespec times[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, activeFile.c_str(), times, 0), 0);
  }

  // The watchdog reads the time with `/bin/date +%s`; in this sandbox that answers `when`
  // until the case ends. Every other use of date is the system's.
  static void stopClock(std::time_t when) {
    if (!fs::exists(systemDate)) {
      fs::rename("/usr/bin/date", systemDate);
      writeText("/usr/bin/date",
                "#!/bin/sh\n"
                "[ \"$*\" = +%s ] && exec /bin/cat " +
                    clockFile +
                    "\n"
                    "exec " +
                    systemDate + " \"$@\"\n",
                0755, 0, 0);
    }
    writeText(clockFile, std::to_string(when) + "\n", 0644, 0, 0);
  }
  static inline const std::string systemDate = "/usr/bin/date.system";
  static inline const std::string clockFile = "/var/db/clock";

  void start() {
    const CommandResult started =
        asAlice({"/bin/sh", "-c", "/bin/zsh \"$1\" >/tmp/watchdog.log 2>&1 & echo $!", "sh",
                 stateFolder + "/" + std::string(watchdogName)});
    ASSERT_EQ(started.status, 0) << started.err;
    pid_ = std::stoi(started.out);
  }

  // The watchdog's `/bin/sleep 5` while it waits between passes, or 0: a pass is over.
  pid_t sleeper() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string stat = readText(entry.path() / "stat");
      // "pid (name) state ppid …"; the name may hold spaces and parentheses.
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string state;
      int parent = 0;
      if (!(fields >> state >> parent) || parent != pid_) continue;
      if (readText(entry.path() / "cmdline") == std::string("/bin/sleep\0"
                                                            "5\0",
                                                            13))
        return std::stoi(entry.path().filename().string());
    }
    return 0;
  }
  bool sleeping() const { return sleeper() != 0; }

  // Starts the watchdog and waits until its first pass has ended in the sleep. A pass takes
  // well under a second, but on a loaded machine its tools (sudo, pmset) may take seconds.
  void onePass() {
    start();
    ASSERT_TRUE(waitUntil([this] { return sleeping(); }, 30s)) << readText("/tmp/watchdog.log");
  }

  // The watchdog with its 5-second waits cut to 10 ms, so that its passes meet the scripts
  // often, and counting its passes.
  static void hurry() {
    std::string hurried(watchdogText());
    const std::string wait = "/bin/sleep 5";
    for (std::size_t at; (at = hurried.find(wait)) != std::string::npos;) {
      hurried.replace(at, wait.size(),
                      "{ print -n . >> \"$stateDirectory/passes\"; /bin/sleep 0.01 }");
    }
    writeWatchdog(hurried);
  }
  static std::size_t passes() { return readText(stateFolder + "/passes").size(); }

  static bool armed() { return fs::exists(activeFile) && fs::exists(snapshotFile); }
  static bool disarmed() { return !fs::exists(activeFile) && !fs::exists(snapshotFile); }

  pid_t pid_ = -1;
};

TEST_F(Watchdog, AHeartbeatTwelveSecondsOldIsFresh) {
  writeSnapshot("0");
  heartbeat(12);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("1"));
  EXPECT_TRUE(armed());
}

TEST_F(Watchdog, AHeartbeatThirteenSecondsOldRestoresTheSnapshot) {
  writeSnapshot("1");
  heartbeat(13);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("1"));
  EXPECT_TRUE(disarmed());
}

TEST_F(Watchdog, AStaleHeartbeatWithoutSnapshotGivesSleepBack) {
  heartbeat(60);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("0"));
  EXPECT_TRUE(disarmed());
}

TEST_F(Watchdog, ABatteryAtFifteenRestores) {
  writeSnapshot("0");
  setBattery("percent = 15\nstate = discharging\nremaining = 0:40\n");
  heartbeat(0);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("0"));
  EXPECT_TRUE(disarmed());
  // The restore is in the log with its reason, under the name of the user who ran it.
  EXPECT_TRUE(sandbox::testing::waitUntilLogged("subsystem == \"com.kavrel.wakelatch.watchdog\"",
                                                "logger[", std::chrono::minutes(2)));
  EXPECT_THAT(
      sandbox::testing::logged("subsystem == \"com.kavrel.wakelatch.watchdog\" AND userID == 501"),
      testing::HasSubstr("restored (battery at 15 %): disablesleep 0 held"));
}

TEST_F(Watchdog, ABatteryAtSixteenDoesNot) {
  writeSnapshot("0");
  setBattery("percent = 16\nstate = discharging\nremaining = 0:45\n");
  heartbeat(0);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("1"));
  EXPECT_TRUE(armed());
}

TEST_F(Watchdog, NoBatteryDoesNothing) {
  writeSnapshot("0");
  setBattery("");
  heartbeat(0);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("1"));
  EXPECT_TRUE(armed());
}

TEST_F(Watchdog, ACpuLimitOfOneHundredDoesNothing) {
  writeSnapshot("0");
  heartbeat(0);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("1"));
  EXPECT_TRUE(armed());
}

TEST_F(Watchdog, ACpuSpeedLimitOfNinetyNineRestores) {
  writeSnapshot("1");
  setThermal("CPU_Scheduler_Limit = 100\nCPU_Speed_Limit = 99\n");
  heartbeat(0);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("1"));
  EXPECT_TRUE(disarmed());
}

TEST_F(Watchdog, ACpuSchedulerLimitBelowOneHundredRestores) {
  writeSnapshot("0");
  setThermal("CPU_Scheduler_Limit = 80\nCPU_Speed_Limit = 100\n");
  heartbeat(0);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("0"));
  EXPECT_TRUE(disarmed());
}

TEST_F(Watchdog, NoCpuRecordDoesNothing) {
  writeSnapshot("0");
  setThermal("");
  heartbeat(0);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("1"));
  EXPECT_TRUE(armed());
}

TEST_F(Watchdog, AFreshHeartbeatIsAssertedOnEveryPass) {
  writeSnapshot("0");
  heartbeat(0);
  start();
  ASSERT_TRUE(waitUntil([] { return sleepJournal().size() >= 2; }, 30s));
  EXPECT_THAT(sleepJournal(), ElementsAre("1", "1"));
  EXPECT_TRUE(armed());
}

// After the restore the next pass finds nothing armed, sleeps, and never touches the
// setting again.
TEST_F(Watchdog, AfterARestoreItOnlySleeps) {
  writeSnapshot("0");
  heartbeat(30);
  onePass();
  ASSERT_THAT(sleepJournal(), ElementsAre("0"));
  // The next pass, a sleep of its own later, has not touched it either.
  const pid_t first = sleeper();
  ASSERT_TRUE(waitUntil(
      [&] {
        const pid_t now = sleeper();
        return now != 0 && now != first;
      },
      60s));
  EXPECT_THAT(sleepJournal(), ElementsAre("0"));
}

TEST_F(Watchdog, ARestoreSudoRefusesIsOwedUntilTheRuleIsBack) {
  fs::remove(ruleFile);
  writeSnapshot("0");
  setSleepDisabled(1);
  heartbeat(60);
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("1"));
  EXPECT_TRUE(armed()) << "the restore is still owed";
  installRule();
  ASSERT_TRUE(waitUntil([] { return disarmed(); }, 60s));
  EXPECT_THAT(sleepJournal(), ElementsAre("1", "0"));
  EXPECT_EQ(sleepDisabledLine(), "SleepDisabled\t\t0");
}

TEST_F(Watchdog, AHeartbeatAnHourAheadIsRestoredInOnePass) {
  writeSnapshot("0");
  heartbeat(-3600);  // the clock stepped back an hour after the renewal
  onePass();
  EXPECT_THAT(sleepJournal(), ElementsAre("0"));
  EXPECT_TRUE(disarmed());
}

TEST_F(Watchdog, ALowBatteryWithTheLidClosedPutsTheMacToSleepOnce) {
  writeText("/var/db/pmset/lid", "closed = yes\n");
  writeSnapshot("0");
  setBattery("percent = 12\nstate = discharging\nremaining = 0:41\n");
  heartbeat(0);
  onePass();  // the restore, the settling, sleep now, and the next pass's sleep
  EXPECT_THAT(sleepJournal(), ElementsAre("0", "sleepnow"));
  EXPECT_TRUE(disarmed());
  // Armed again and given back again: a sleep of its own.
  const CommandResult armed = asAlice({mainApp, "run-script", "wakelatch-enable"});
  ASSERT_EQ(armed.status, 0) << armed.err;
  ASSERT_TRUE(waitUntil([] { return sleepJournal().size() >= 5; }, 60s));
  EXPECT_THAT(sleepJournal(), ElementsAre("0", "sleepnow", "1", "0", "sleepnow"));
}

TEST_F(Watchdog, WithTheLidOpenOrNoLidSleepIsOnlyGivenBack) {
  for (const char* lid : std::vector<const char*>{"closed = no\n", "", nullptr}) {
    SCOPED_TRACE(lid == nullptr ? "no lid file" : lid);
    if (lid != nullptr) writeText("/var/db/pmset/lid", lid);
    writeSnapshot("0");
    setBattery("percent = 12\nstate = discharging\nremaining = 0:41\n");
    heartbeat(0);
    onePass();
    EXPECT_THAT(sleepJournal(), ElementsAre("0"));
    EXPECT_TRUE(disarmed());
    ::kill(pid_, SIGKILL);
    fs::remove("/var/db/pmset/journal");
    fs::remove("/var/db/pmset/lid");
  }
}

// Readings pmset cannot give (a reading file it cannot read) give sleep back; a machine
// without a battery or without a CPU record keeps protection.
TEST_F(Watchdog, WhatCannotBeReadGivesSleepBack) {
  struct ReadingCase {
    const char* what;
    std::string battery, thermal;
    bool restored;
  };
  const std::string unlimited = "CPU_Scheduler_Limit = 100\nCPU_Speed_Limit = 100\n";
  for (const ReadingCase& c : std::vector<ReadingCase>{
           {"battery file pmset cannot read", "percent = lots\n", unlimited, true},
           {"thermal file pmset cannot read", "percent = 80\nstate = charging\n",
            "CPU_Speed_Limit = fast\n", true},
           {"no battery", "", unlimited, false},
           {"on AC power", "percent = 90\nstate = charged\nsource = AC Power\n", unlimited, false},
           {"no CPU record", "percent = 80\nstate = charging\n", "", false}}) {
    SCOPED_TRACE(c.what);
    setBattery(c.battery);
    setThermal(c.thermal);
    writeSnapshot("0");
    heartbeat(0);
    onePass();
    EXPECT_THAT(sleepJournal(), ElementsAre(c.restored ? "0" : "1"));
    EXPECT_EQ(disarmed(), c.restored);
    ::kill(pid_, SIGKILL);
    fs::remove("/var/db/pmset/journal");
    fs::remove(activeFile);
  }
}

// The disable script and the watchdog share a lock: whatever pass was running when the
// disarm came, nothing asserts after the disarm has returned.
TEST_F(Watchdog, ADisarmIsNeverUndoneByAPassThatRanBesideIt) {
  hurry();
  setSleepDisabled(0);
  start();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    expectSuccess(script("enable"), "Lid Protection enabled.");
    // Let some passes assert, then disarm in the middle of them.
    const std::size_t before = sleepJournal().size();
    ASSERT_TRUE(waitUntil([before] { return sleepJournal().size() >= before + 2; }, 30s));
    expectSuccess(script("disable"), "Lid Protection disabled.");
    EXPECT_EQ(sleepDisabledLine(), "SleepDisabled\t\t0");
    const std::size_t after = sleepJournal().size();
    const std::size_t passed = passes();
    ASSERT_TRUE(waitUntil([passed] { return passes() >= passed + 10; }, 30s));
    EXPECT_EQ(sleepJournal().size(), after) << "a pass changed the setting after the disarm";
    EXPECT_EQ(sleepDisabledLine(), "SleepDisabled\t\t0");
  }
}

// The arming takes the same lock: a restore running beside it comes wholly before or after
// it, so its removal of both files never follows an arming's pmset, which would leave sleep
// off with nothing to give it back. With the battery low every pass that finds protection
// armed restores, and each round's second arming meets the restore of its first.
TEST_F(Watchdog, AnArmingIsNeverLeftWithoutItsFilesByARestoreBesideIt) {
  hurry();
  setBattery("percent = 12\nstate = discharging\nremaining = 0:41\n");
  setSleepDisabled(0);
  start();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    expectSuccess(script("enable"), "Lid Protection enabled.");
    expectSuccess(script("enable"), "Lid Protection enabled.");
    // Whatever armed last is restored by a later pass; then nothing moves any more.
    ASSERT_TRUE(waitUntil([] { return disarmed(); }, 30s));
    const std::string setting = sleepDisabledLine();
    ASSERT_EQ(setting, "SleepDisabled\t\t0")
        << "sleep is off with neither \"active\" nor \"snapshot\" left to give it back";
  }
}

TEST_F(Watchdog, DisarmedItOnlySleeps) {
  onePass();
  EXPECT_THAT(sleepJournal(), IsEmpty());
}

}  // namespace
}  // namespace kavrel::installer::scripts
