// The fixed texts, run for real with stand-in tools: the AppleScripts by the interpreter
// with a shell that answers from a table and records every command, the watchdog by zsh
// with the tools it calls replaced by functions of the same names.

#include "installer/engine/scripts/scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/osa/interpreter.h"
#include "platform/osa/process.h"

namespace kavrel::installer::scripts {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::ElementsAreArray;

class FakeShell final : public osa::Shell {
 public:
  std::optional<osa::ShellResult> run(const std::string& command, std::string&) override {
    commands.push_back(command);
    const auto found = answers.find(command);
    return found != answers.end() ? found->second : osa::ShellResult{};
  }

  std::map<std::string, osa::ShellResult> answers;
  std::vector<std::string> commands;
};

osa::ShellResult output(std::string text) {
  return osa::ShellResult{0, std::move(text), ""};
}
osa::ShellResult failure(int status, std::string text) {
  return osa::ShellResult{status, "", std::move(text)};
}

// The user's home holds a single quote, which every quoted path must carry through.
const std::string home = "/Users/o'hara";
const std::string stateDirectory =
    R"('/Users/o'\''hara/Library/Application Support/Kavrel/Wakelatch/')";
const std::string snapshot =
    R"('/Users/o'\''hara/Library/Application Support/Kavrel/Wakelatch/snapshot')";
const std::string active =
    R"('/Users/o'\''hara/Library/Application Support/Kavrel/Wakelatch/active')";

const std::string makeDirectory = "/bin/mkdir -p " + stateDirectory;
const std::string snapshotTest = "/bin/test -f " + snapshot + " ; /bin/echo $?";
const std::string readSetting =
    "/usr/bin/pmset -g | /usr/bin/awk '/SleepDisabled/ {print $2; exit}'";
const std::string disableSleep = "/usr/bin/sudo /usr/bin/pmset -a disablesleep 1";
const std::string enableSleep = "/usr/bin/sudo /usr/bin/pmset -a disablesleep 0";
const std::string touchActive = "/usr/bin/touch " + active;
const std::string removeActive = "/bin/rm -f " + active;
const std::string removeSnapshot = "/bin/rm -f " + snapshot;
const std::string readSnapshot = "/bin/cat " + snapshot;
const std::string testRule = "/bin/test -f /private/etc/sudoers.d/kavrel_wakelatch";
const std::string lock = R"('/Users/o'\''hara/Library/Application Support/Kavrel/Wakelatch/lock')";
const std::string removeActiveLocked =
    "/bin/zsh -c 'zmodload zsh/system && : >> \"$1\" && zsystem flock -t 5 -i 0.05 \"$1\" && "
    "/bin/rm -f "
    "\"$2\"' zsh " +
    lock + " " + active;
const std::string mayDisableSleep = "/usr/bin/sudo -n -l /usr/bin/pmset -a disablesleep 1";
const std::string mayEnableSleep = "/usr/bin/sudo -n -l /usr/bin/pmset -a disablesleep 0";
const std::string watchdogRunning =
    "/bin/launchctl print gui/$(/usr/bin/id -u)/com.kavrel.wakelatch.watchdog | /usr/bin/grep -q "
    "'^[[:space:]]*state = running$'";

osa::RunResult run(std::string_view source, FakeShell& shell) {
  osa::ScriptError error;
  const auto script = osa::Script::compile(source, error);
  EXPECT_TRUE(script) << osa::describe(error);
  if (!script) return {};
  return script->run(osa::Environment{home, &shell});
}

void expectResult(const osa::RunResult& outcome, std::string_view text) {
  EXPECT_TRUE(outcome.succeeded) << osa::describe(outcome.error);
  EXPECT_EQ(outcome.result, text);
}

TEST(Scripts, AllCompile) {
  for (std::string_view source : {enableSource(), renewSource(), disableSource(), statusSource()}) {
    osa::ScriptError error;
    EXPECT_TRUE(osa::Script::compile(source, error)) << osa::describe(error);
  }
}

// The value remembered at the first enable: "1" stays "1", anything else counts as "0".
class EnableSnapshot : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(EnableSnapshot, TakesItBeforeDisablingSleep) {
  FakeShell shell;
  shell.answers[snapshotTest] = output("1\n");
  shell.answers[readSetting] = output(GetParam().first);
  expectResult(run(enableSource(), shell), "Lid Protection enabled.");
  EXPECT_THAT(shell.commands, ElementsAre(makeDirectory, snapshotTest, readSetting,
                                          "/bin/echo " + GetParam().second + " > " + snapshot,
                                          disableSleep, touchActive));
}

INSTANTIATE_TEST_SUITE_P(Values, EnableSnapshot,
                         testing::Values(std::pair{"1\n", "1"}, std::pair{"0\n", "0"},
                                         std::pair{"", "0"}, std::pair{"yes\n", "0"}));

TEST(Enable, KeepsAnExistingSnapshot) {
  FakeShell shell;
  shell.answers[snapshotTest] = output("0\n");
  expectResult(run(enableSource(), shell), "Lid Protection enabled.");
  EXPECT_THAT(shell.commands, ElementsAre(makeDirectory, snapshotTest, disableSleep, touchActive));
}

TEST(Enable, StopsWhenSudoFails) {
  FakeShell shell;
  shell.answers[snapshotTest] = output("1\n");
  shell.answers[readSetting] = output("0\n");
  shell.answers[disableSleep] = failure(1, "sudo: a password is required\n");
  const osa::RunResult outcome = run(enableSource(), shell);
  ASSERT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.error.number, 1);
  EXPECT_EQ(outcome.error.message, "sudo: a password is required");
  // The snapshot was taken; "active" is never touched.
  EXPECT_EQ(shell.commands.back(), disableSleep);
  EXPECT_EQ(shell.commands[3], "/bin/echo 0 > " + snapshot);
}

TEST(Renew, TouchesTheHeartbeatOnly) {
  FakeShell shell;
  expectResult(run(renewSource(), shell), "Lid Protection renewed.");
  EXPECT_THAT(shell.commands, ElementsAre(touchActive));

  shell.answers[touchActive] = failure(1, "touch: cannot touch: No such file or directory\n");
  EXPECT_FALSE(run(renewSource(), shell).succeeded);
}

TEST(Disable, WithoutASnapshotTouchesNothing) {
  FakeShell shell;
  shell.answers[snapshotTest] = output("1\n");
  expectResult(run(disableSource(), shell), "Lid Protection was already disabled.");
  EXPECT_THAT(shell.commands, ElementsAre(snapshotTest));
}

// What the snapshot says (or a failing `cat`) decides the setting given back.
struct DisableCase {
  const char* what;
  osa::ShellResult snapshotRead;
  std::string restore;
  friend void PrintTo(const DisableCase& c, std::ostream* os) { *os << c.what; }
};

class DisableRestore : public testing::TestWithParam<DisableCase> {};

TEST_P(DisableRestore, GivesBackTheSnapshotValue) {
  FakeShell shell;
  shell.answers[snapshotTest] = output("0\n");
  shell.answers[readSnapshot] = GetParam().snapshotRead;
  expectResult(run(disableSource(), shell), "Lid Protection disabled.");
  EXPECT_THAT(shell.commands, ElementsAreArray({snapshotTest, removeActiveLocked, readSnapshot,
                                                GetParam().restore, removeSnapshot}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, DisableRestore,
    testing::Values(DisableCase{"one", output("1\n"), disableSleep},
                    DisableCase{"zero", output("0\n"), enableSleep},
                    DisableCase{"unreadable", failure(1, "cat: Permission denied\n"), enableSleep}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(Disable, FailsWhenTheWatchdogsLockCannotBeTaken) {
  FakeShell shell;
  shell.answers[snapshotTest] = output("0\n");
  shell.answers[removeActiveLocked] = failure(2, "");
  EXPECT_FALSE(run(disableSource(), shell).succeeded);
  EXPECT_THAT(shell.commands, ElementsAre(snapshotTest, removeActiveLocked));
}

// Ready only when all hold: the rule file, sudo allowing both commands, the watchdog running.
TEST(Status, ChecksTheRuleWhatSudoAllowsAndTheWatchdog) {
  FakeShell shell;
  expectResult(run(statusSource(), shell), "Lid Protection ready.");
  EXPECT_THAT(shell.commands,
              ElementsAre(testRule, mayEnableSleep, mayDisableSleep, watchdogRunning));

  for (const std::string& failing : {testRule, mayEnableSleep, mayDisableSleep, watchdogRunning}) {
    SCOPED_TRACE(failing);
    FakeShell refusing;
    refusing.answers[failing] = failure(1, "");
    const osa::RunResult outcome = run(statusSource(), refusing);
    ASSERT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.error.number, 1);
    EXPECT_EQ(refusing.commands.back(), failing);
  }
}

TEST(Watchdog, IsAZshScriptWithoutAFinalLineEnd) {
  const std::string_view text = watchdogText();
  EXPECT_TRUE(text.starts_with("#!/bin/zsh\nset -u\n"));
  EXPECT_FALSE(text.ends_with('\n'));
}

// A world for the watchdog: files that the fake tools read, and a log they write.
constexpr int statFails = -1000000;  // a heartbeat age standing for a `stat` that fails

struct WatchdogCase {
  const char* what;
  std::optional<int> heartbeatAge;  // seconds (negative: in the future); no "active" when absent
  std::optional<std::string> snapshot;
  std::optional<std::string> battery;   // what `pmset -g batt` prints; absent: it fails
  std::optional<std::string> thermal;   // what `pmset -g therm` prints; absent: it fails
  int passes;                           // 5-second sleeps before the fake /bin/sleep ends the run
  std::string log;                      // sudo and sleepnow calls and sleeps, in order
  bool restored;                        // both marker files gone afterwards
  std::optional<std::string> lid = {};  // "Yes" closed, "No" open; absent: no lid
  std::string world = {};
  std::string notes = {};  // what it logged, when the case is about that               // "sudo
                           // fails" or "pmset stuck": a restore cannot hold
  friend void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.what; }
};

constexpr const char* assertSleepOff = "sudo -n /usr/bin/pmset -a disablesleep 1\n";
constexpr const char* giveSleepBack = "sudo -n /usr/bin/pmset -a disablesleep 0\n";
constexpr const char* sleepPass = "sleep 5\n";
constexpr const char* sleepNow = "sleep 2\npmset sleepnow\n";
const std::string charging =
    "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t80%; charged; 0:00 remaining "
    "present: true\n";
std::string battery(const std::string& level) {
  return "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t" + level +
         "; discharging; 2:10 remaining present: true\n";
}
const std::string unlimited =
    "Note: No thermal warning level has been recorded\n"
    "Note: No performance warning level has been recorded\n"
    "2026-12-26 01:00:00 +0000 CPU Power notify\n"
    "\tCPU_Scheduler_Limit \t= 100\n\tCPU_Available_CPUs \t= 8\n\tCPU_Speed_Limit \t= 100\n";
const std::string noRecord =
    "Note: No thermal warning level has been recorded\n"
    "Note: No performance warning level has been recorded\n"
    "Note: No CPU power status has been recorded\n";
const std::string asserted = std::string(assertSleepOff) + sleepPass;
const std::string gaveBack = std::string(giveSleepBack) + sleepPass;

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class WatchdogPass : public testing::TestWithParam<WatchdogCase> {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("watchdog-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "fake");
    fs::create_directories(state());
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path state() const { return folder_ / "Library/Application Support/Kavrel/Wakelatch"; }
  void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  fs::path folder_;
};

// Functions named after the tools take their place: zsh looks functions up before it runs
// a path. sudo's pmset changes the setting that `pmset -g` shows, unless the world says not.
constexpr const char* fakes = R"zsh(
fake="$FAKE"
passes=0
function /bin/date { /bin/cat "$fake/now"; }
function /usr/bin/stat {
  [[ "$1 $2" == "-f %m" && -e "$3" && -e "$fake/mtime" ]] || return 1
  /bin/cat "$fake/mtime"
}
function /usr/bin/pmset {
  case "$*" in
    "-g")
      print 'System-wide power settings:'
      [[ -e "$fake/setting" ]] && print " SleepDisabled\t\t$(<"$fake/setting")"
      print 'Currently in use:'
      ;;
    "-g batt") /bin/cat "$fake/batt" ;;
    "-g therm") /bin/cat "$fake/therm" ;;
    sleepnow) print -r -- "pmset sleepnow" >> "$fake/log"; print 'Sleeping now...' ;;
    *) return 1 ;;
  esac
}
function /usr/sbin/ioreg {
  [[ "$*" == "-r -k AppleClamshellState -d 1" ]] || return 1
  [[ -e "$fake/lid" ]] || return 0
  print '+-o IOPMrootDomain  <class IOPMrootDomain, id 0x100000110, registered>'
  print '  {'
  print "    \"AppleClamshellState\" = $(<"$fake/lid")"
  print '  }'
}
function /usr/bin/sudo {
  print -r -- "sudo $*" >> "$fake/log"
  [[ "$(<"$fake/world")" == "sudo fails" ]] && return 1
  [[ "$(<"$fake/world")" == "pmset stuck" ]] || print -r -- "$5" > "$fake/setting"
}
function /usr/bin/logger { print -r -- "logger $*" >> "$fake/notes"; }
function /bin/sleep {
  print -r -- "sleep $*" >> "$fake/log"
  [[ "$*" == 5 ]] || return 0
  (( ++passes < $(/bin/cat "$fake/passes") )) || exit 0
}
)zsh";

TEST_P(WatchdogPass, ActsOnWhatItReads) {
  const WatchdogCase& c = GetParam();
  const fs::path fake = folder_ / "fake";
  put(fake / "now", "1000000\n");
  put(fake / "setting", "1\n");  // as armed
  if (c.heartbeatAge) {
    put(state() / "active", "");
    if (*c.heartbeatAge != statFails) {
      put(fake / "mtime", std::to_string(1000000 - *c.heartbeatAge) + "\n");
    }
  }
  if (c.snapshot) put(state() / "snapshot", *c.snapshot);
  if (c.battery) put(fake / "batt", *c.battery);
  if (c.thermal) put(fake / "therm", *c.thermal);
  if (c.lid) put(fake / "lid", *c.lid);
  put(fake / "world", c.world);
  put(fake / "passes", std::to_string(c.passes));
  put(fake / "watchdog.sh", std::string(watchdogText()));

  osa::ProcessRequest request;
  request.executable = "/bin/zsh";
  request.arguments = {"zsh", "-f", "-c", std::string(fakes) + "\nsource \"$FAKE/watchdog.sh\""};
  request.environment = {"HOME=" + folder_.string(), "FAKE=" + fake.string(), "PATH=/usr/bin:/bin"};
  std::string why;
  const auto ran = osa::runProcess(request, why);
  ASSERT_TRUE(ran) << why;
  EXPECT_EQ(ran->status, 0) << ran->standardError;
  EXPECT_EQ(ran->standardError, "");
  EXPECT_EQ(read(fake / "log"), c.log);
  if (!c.notes.empty()) {
    EXPECT_EQ(read(fake / "notes"), c.notes);
  }
  if (c.restored) {
    EXPECT_FALSE(fs::exists(state() / "active"));
    EXPECT_FALSE(fs::exists(state() / "snapshot"));
  } else {
    EXPECT_EQ(fs::exists(state() / "active"), c.heartbeatAge.has_value());
    EXPECT_EQ(fs::exists(state() / "snapshot"), c.snapshot.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogPass,
    testing::Values(
        WatchdogCase{"disarmed_only_sleeps", std::nullopt, std::nullopt, battery("5%"), unlimited,
                     2, repeat(sleepPass, 2), false},
        WatchdogCase{"fresh_heartbeat_asserts_every_pass", 12, "0\n", charging, unlimited, 3,
                     repeat(asserted, 3), false},
        WatchdogCase{"failed_stat_counts_as_fresh", statFails, "0\n", charging, unlimited, 1,
                     asserted, false},
        WatchdogCase{"stale_heartbeat_restores_the_snapshot", 13, "1\n", charging, unlimited, 1,
                     asserted, true},
        WatchdogCase{"stale_heartbeat_without_snapshot_restores_sleep", 13, std::nullopt, charging,
                     unlimited, 2, std::string(giveSleepBack) + repeat(sleepPass, 2), true},
        WatchdogCase{"heartbeat_12_s_ahead_is_fresh", -12, "0\n", charging, unlimited, 1, asserted,
                     false},
        WatchdogCase{"heartbeat_13_s_ahead_is_stale", -13, "0\n", charging, unlimited, 1, gaveBack,
                     true},
        WatchdogCase{"heartbeat_an_hour_ahead_is_stale", -3600, "0\n", charging, unlimited, 1,
                     gaveBack, true},
        // A restore that did not hold keeps both files and is tried again on the next pass.
        WatchdogCase{"restore_refused_by_sudo_is_owed", 60, "0\n", charging, unlimited, 2,
                     repeat(gaveBack, 2), false, std::nullopt, "sudo fails",
                     repeat("logger -t com.kavrel.wakelatch.watchdog -p user.err restore owed "
                            "(heartbeat stale): disablesleep 0 did not hold; trying again\n",
                            2)},
        WatchdogCase{"restore_that_pmset_shows_unchanged_is_owed", 60, "0\n", charging, unlimited,
                     2, repeat(gaveBack, 2), false, std::nullopt, "pmset stuck"},
        WatchdogCase{"battery_at_15_restores", 1, "0\n", battery("15%"), unlimited, 1, gaveBack,
                     true},
        WatchdogCase{"battery_at_16_does_not", 1, "0\n", battery("16%"), unlimited, 1, asserted,
                     false},
        WatchdogCase{"battery_at_3_restores", 1, "0\n", battery("3%"), unlimited, 1, gaveBack,
                     true},
        // Sleep given back with the lid closed: the Mac is put to sleep, once.
        WatchdogCase{"low_battery_with_the_lid_closed_sleeps_once", 1, "0\n", battery("12%"),
                     unlimited, 2, std::string(giveSleepBack) + sleepNow + repeat(sleepPass, 2),
                     true, "Yes", "",
                     "logger -t com.kavrel.wakelatch.watchdog -p user.notice restored (battery at "
                     "12 %): disablesleep 0 held\n"
                     "logger -t com.kavrel.wakelatch.watchdog -p user.notice sleep now: the lid "
                     "is closed after the restore\n"},
        WatchdogCase{"stale_heartbeat_with_the_lid_closed_sleeps", 30, "0\n", charging, unlimited,
                     1, std::string(giveSleepBack) + sleepNow + sleepPass, true, "Yes"},
        WatchdogCase{"lid_open_no_sleepnow", 1, "0\n", battery("12%"), unlimited, 1, gaveBack, true,
                     "No"},
        WatchdogCase{"no_lid_no_sleepnow", 1, "0\n", battery("12%"), unlimited, 1, gaveBack, true},
        WatchdogCase{"snapshot_1_keeps_sleep_off_and_does_not_sleep", 1, "1\n", battery("12%"),
                     unlimited, 1, asserted, true, "Yes"},
        WatchdogCase{"restore_owed_with_the_lid_closed_does_not_sleep", 60, "0\n", charging,
                     unlimited, 1, gaveBack, false, "Yes", "sudo fails"},
        // Readable reports without a limit keep protection.
        WatchdogCase{"no_battery_does_nothing", 1, "0\n", "Now drawing from 'AC Power'\n",
                     unlimited, 1, asserted, false},
        WatchdogCase{"only_the_first_battery_line_counts", 1, "0\n",
                     battery("50%") + " -InternalBattery-1 (id=1)\t5%; discharging;\n", unlimited,
                     1, asserted, false},
        WatchdogCase{"battery_charging_ac_attached", 1, "0\n",
                     "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t14%; AC "
                     "attached; not charging present: true\n",
                     unlimited, 1, gaveBack, true},
        WatchdogCase{"limit_100_does_nothing", 1, "0\n", charging, unlimited, 1, asserted, false},
        WatchdogCase{"no_cpu_record_does_nothing", 1, "0\n", charging, noRecord, 1, asserted,
                     false},
        WatchdogCase{"speed_limit_99_restores", 1, "0\n", charging,
                     "CPU_Scheduler_Limit \t= 100\nCPU_Speed_Limit \t= 99\n", 1, gaveBack, true},
        WatchdogCase{"scheduler_limit_50_restores", 1, "1\n", charging,
                     "CPU_Scheduler_Limit \t= 50\nCPU_Speed_Limit \t= 100\n", 1, asserted, true},
        // Readings that cannot be read give sleep back.
        WatchdogCase{"battery_report_failing", 1, "0\n", std::nullopt, unlimited, 1, gaveBack, true,
                     std::nullopt, "",
                     "logger -t com.kavrel.wakelatch.watchdog -p user.notice restored (battery "
                     "unreadable): disablesleep 0 held\n"},
        WatchdogCase{"battery_report_empty", 1, "0\n", "", unlimited, 1, gaveBack, true},
        WatchdogCase{"battery_report_garbage", 1, "0\n", "garbage\n", unlimited, 1, gaveBack, true},
        WatchdogCase{"battery_level_3_space_percent", 1, "0\n", battery("3 %"), unlimited, 1,
                     gaveBack, true},
        WatchdogCase{"battery_level_a_word", 1, "0\n", battery("low%"), unlimited, 1, gaveBack,
                     true},
        WatchdogCase{"battery_level_above_100", 1, "0\n", battery("150%"), unlimited, 1, gaveBack,
                     true},
        WatchdogCase{"battery_line_without_a_level", 1, "0\n",
                     "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\tnot "
                     "charging; present: true\n",
                     unlimited, 1, gaveBack, true},
        WatchdogCase{"thermal_report_failing", 1, "0\n", charging, std::nullopt, 1, gaveBack, true},
        WatchdogCase{"thermal_report_empty", 1, "0\n", charging, "", 1, gaveBack, true},
        WatchdogCase{"thermal_report_garbage", 1, "0\n", charging, "garbage\n", 1, gaveBack, true},
        WatchdogCase{"limit_without_a_number", 1, "0\n", charging, "CPU_Speed_Limit \t= \n", 1,
                     gaveBack, true},
        WatchdogCase{"limit_a_word", 1, "0\n", charging, "CPU_Speed_Limit \t= fast\n", 1, gaveBack,
                     true},
        WatchdogCase{"cpu_record_without_limits", 1, "0\n", charging,
                     "2026-12-26 01:00:00 +0000 CPU Power notify\n\tCPU_Available_CPUs \t= 8\n", 1,
                     gaveBack, true}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace kavrel::installer::scripts
