// The fixed texts, run for real with stand-in tools: the AppleScripts by the interpreter
// with a shell that answers from a table and records every command, the watchdog by zsh
// with the tools it calls replaced by functions of the same names.

#include "installer/engine/scripts/scripts.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/osa/interpreter.h"
#include "platform/osa/shell.h"
#include "platform/posix/process.h"
#include "platform/posix/unique_fd.h"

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
const std::string disableSleep = "/usr/bin/sudo /usr/bin/pmset -a disablesleep 1";
const std::string enableSleep = "/usr/bin/sudo /usr/bin/pmset -a disablesleep 0";
const std::string touchActive = "/usr/bin/touch " + active;
const std::string lock = R"('/Users/o'\''hara/Library/Application Support/Kavrel/Wakelatch/lock')";
const std::string testRule = "/bin/test -f /private/etc/sudoers.d/kavrel_wakelatch";
const std::string mayDisableSleep = "/usr/bin/sudo -n -l /usr/bin/pmset -a disablesleep 1";
const std::string mayEnableSleep = "/usr/bin/sudo -n -l /usr/bin/pmset -a disablesleep 0";
const std::string watchdogRunning =
    "/bin/launchctl print gui/$(/usr/bin/id -u)/com.kavrel.wakelatch.watchdog | /usr/bin/grep -q "
    "'^[[:space:]]*state = running$'";

osa::RunResult run(std::string_view source, osa::Shell& shell, const std::string& user = home) {
  osa::ScriptError error;
  const auto script = osa::Script::compile(source, error);
  EXPECT_TRUE(script) << osa::describe(error);
  if (!script) return {};
  return script->run(osa::Environment{user, &shell});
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

// The arming is one zsh command under the watchdog's lock, given the lock, the snapshot, the
// heartbeat and the awk program that reads the setting; what it does is run for real below.
TEST(Enable, ArmsInOneCommandUnderTheWatchdogsLock) {
  FakeShell shell;
  expectResult(run(enableSource(), shell), "Lid Protection enabled.");
  ASSERT_EQ(shell.commands.size(), 2u);
  EXPECT_EQ(shell.commands[0], makeDirectory);
  EXPECT_THAT(shell.commands[1], testing::StartsWith("/bin/zsh -f -c '"));
  EXPECT_THAT(shell.commands[1], testing::EndsWith("' zsh " + lock + " " + snapshot + " " + active +
                                                   " '/SleepDisabled/ {print $2; exit}'"));

  FakeShell refusing;
  refusing.answers[makeDirectory] = failure(1, "mkdir: Permission denied\n");
  EXPECT_FALSE(run(enableSource(), refusing).succeeded);
  EXPECT_THAT(refusing.commands, ElementsAre(makeDirectory));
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

// The disarming is one zsh command under the watchdog's lock, given the lock, the snapshot and
// the heartbeat; what it does is run for real below.
TEST(Disable, DisarmsInOneCommandUnderTheWatchdogsLock) {
  FakeShell shell;
  shell.answers[snapshotTest] = output("0\n");
  expectResult(run(disableSource(), shell), "Lid Protection disabled.");
  ASSERT_EQ(shell.commands.size(), 2u);
  EXPECT_EQ(shell.commands[0], snapshotTest);
  EXPECT_THAT(shell.commands[1], testing::StartsWith("/bin/zsh -f -c '"));
  EXPECT_THAT(shell.commands[1],
              testing::EndsWith("' zsh " + lock + " " + snapshot + " " + active));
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
  // "sudo fails" or "pmset stuck" (a restore cannot hold), "stat garbage", "clock garbage";
  // what `pmset -g` prints instead of its report: "settings garbage", "settings cut short"
  // (no "Currently in use:"), "setting with more" (a word after the value), "setting never
  // shown" (no SleepDisabled line)
  std::string world = {};
  std::string notes = {};  // what it logged, when the case is about that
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

// Functions named after the tools take their place: zsh looks functions up before it runs
// a path. sudo's pmset changes the setting that `pmset -g` shows, unless the world says not.
constexpr const char* fakes = R"zsh(
fake="$FAKE"
passes=0
function /bin/date {
  [[ "$(<"$fake/world")" == "clock garbage" ]] && { print 'Sat 26 Dec'; return; }
  /bin/cat "$fake/now"
}
function /usr/bin/stat {
  [[ "$1 $2" == "-f %m" && -e "$3" && -e "$fake/mtime" ]] || return 1
  [[ "$(<"$fake/world")" == "stat garbage" ]] && { print '1000000abc'; return; }
  /bin/cat "$fake/mtime"
}
function /usr/bin/pmset {
  case "$*" in
    "-g")
      local world=$(<"$fake/world") more=
      [[ "$world" == "settings garbage" ]] && { print 'pmset: cannot read the settings'; return }
      print 'System-wide power settings:'
      [[ "$world" == "settings cut short" ]] && return
      [[ "$world" == "setting with more" ]] && more=" 1"
      [[ -e "$fake/setting" && "$world" != "setting never shown" ]] &&
        print " SleepDisabled\t\t$(<"$fake/setting")$more"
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
  case "$(<"$fake/world")" in
    "sudo fails") print -u2 'sudo: a password is required'; return 1 ;;
    "pmset stuck") ;;
    "killed at sudo") kill -KILL $$ ;;
    *) print -r -- "${@[-1]}" > "$fake/setting" ;;
  esac
}
function /usr/bin/logger { print -r -- "logger $*" >> "$fake/notes"; }
function /bin/sleep {
  print -r -- "sleep $*" >> "$fake/log"
  [[ "$*" == 5 ]] || return 0
  (( ++passes < $(/bin/cat "$fake/passes") )) || exit 0
}
)zsh";

// A folder for one case: a home (whose name holds a single quote) with the state folder,
// and the files the fake tools read and the log they write.
class World : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("scripts-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::remove_all(folder_);
    fs::create_directories(fake());
    fs::create_directories(state());
    put(fake() / "fakes", fakes);
    put(fake() / "world", "");
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path home() const { return folder_ / "o'hara"; }
  fs::path state() const { return home() / "Library/Application Support/Kavrel/Wakelatch"; }
  fs::path fake() const { return folder_ / "fake"; }
  static void put(const fs::path& path, const std::string& text) {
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

class WatchdogPass : public World, public testing::WithParamInterface<WatchdogCase> {};

// Runs the scripts' commands for real, except that their locked zsh step defines the fakes first:
// pmset and sudo are stand-ins, the lock and the files are real.
class LockedStepShell final : public osa::Shell {
 public:
  explicit LockedStepShell(fs::path runner) : runner_(std::move(runner)) {}
  std::optional<osa::ShellResult> run(const std::string& command, std::string& failure) override {
    static constexpr std::string_view zsh = "/bin/zsh -f -c ";
    if (!command.starts_with(zsh)) return system_.run(command, failure);
    return system_.run("/bin/zsh -f '" + runner_.string() + "' " + command.substr(zsh.size()),
                       failure);
  }

 private:
  fs::path runner_;
  osa::SystemShell system_;
};

// `zsh -f RUNNER PROGRAM zsh ARGS…` runs PROGRAM with ARGS as `zsh -f -c` would, after the fakes.
constexpr const char* lockedStepRunner = R"zsh(FAKE=${0:h}
source "$FAKE/fakes"
program=$1
shift 2
eval "$program"
)zsh";

class LockedScript : public World {
 protected:
  osa::RunResult enable() { return runScript(enableSource()); }
  osa::RunResult disable() { return runScript(disableSource()); }

  // The watchdog's lock, held as a pass holds it, until the descriptor closes.
  posix::UniqueFd holdTheLock() {
    posix::UniqueFd held(::open((state() / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (held && ::fcntl(held.get(), F_SETLK, &whole) != 0) held.reset();
    return held;
  }

 private:
  osa::RunResult runScript(std::string_view source) {
    put(fake() / "run", lockedStepRunner);
    LockedStepShell shell(fake() / "run");
    return run(source, shell, home().string());
  }
};

struct ArmingCase {
  const char* what;
  std::optional<std::string> setting;  // SleepDisabled as `pmset -g` shows it; absent: no line
  std::optional<std::string> snapshotBefore;
  bool activeBefore;
  std::string world;  // "" all goes well, "sudo fails", "killed at sudo"
  std::optional<std::string> snapshotAfter;
  bool activeAfter;
  friend void PrintTo(const ArmingCase& c, std::ostream* os) { *os << c.what; }
};

class ArmingCases : public LockedScript, public testing::WithParamInterface<ArmingCase> {};

TEST_P(ArmingCases, RemembersTheFirstSettingAndLeavesNothingHalfDone) {
  const ArmingCase& c = GetParam();
  if (c.setting) put(fake() / "setting", *c.setting + "\n");
  if (c.snapshotBefore) put(state() / "snapshot", *c.snapshotBefore);
  if (c.activeBefore) put(state() / "active", "");
  put(fake() / "world", c.world);

  const osa::RunResult outcome = enable();
  if (c.world.empty()) {
    expectResult(outcome, "Lid Protection enabled.");
    EXPECT_EQ(read(fake() / "setting"), "1\n");
  } else if (c.world == "sudo fails") {
    ASSERT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.error.number, 1);
    EXPECT_EQ(outcome.error.message, "sudo: a password is required");
  } else {
    ASSERT_FALSE(outcome.succeeded);
    EXPECT_EQ(outcome.error.number, 128 + SIGKILL);
  }
  EXPECT_EQ(read(fake() / "log"), "sudo /usr/bin/pmset -a disablesleep 1\n");
  EXPECT_EQ(fs::exists(state() / "snapshot"), c.snapshotAfter.has_value());
  if (c.snapshotAfter) {
    EXPECT_EQ(read(state() / "snapshot"), *c.snapshotAfter);
  }
  EXPECT_EQ(fs::exists(state() / "active"), c.activeAfter);
  EXPECT_TRUE(fs::exists(state() / "lock"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArmingCases,
    testing::Values(
        ArmingCase{"setting_1_is_remembered", "1", std::nullopt, false, "", "1\n", true},
        ArmingCase{"setting_0_is_remembered", "0", std::nullopt, false, "", "0\n", true},
        ArmingCase{"no_setting_line_counts_as_0", std::nullopt, std::nullopt, false, "", "0\n",
                   true},
        ArmingCase{"any_other_setting_counts_as_0", "yes", std::nullopt, false, "", "0\n", true},
        ArmingCase{"a_second_arming_keeps_the_first_snapshot", "1", "0\n", true, "", "0\n", true},
        // A refused pmset leaves the snapshot it took and no heartbeat of its own making.
        ArmingCase{"refused_keeps_the_snapshot_and_arms_nothing", "0", std::nullopt, false,
                   "sudo fails", "0\n", false},
        ArmingCase{"refused_while_armed_keeps_the_heartbeat", "1", "0\n", true, "sudo fails", "0\n",
                   true},
        // Killed before sleep went off: the heartbeat is there, so the watchdog gives sleep
        // back when no renewal follows.
        ArmingCase{"killed_half_way_leaves_it_to_the_watchdog", "0", std::nullopt, false,
                   "killed at sudo", "0\n", true}),
    [](const auto& p) { return std::string(p.param.what); });

// While the watchdog holds the lock the arming waits, and gives up after 5 s having changed
// nothing, rather than arm beside a restore.
TEST_F(LockedScript, ArmFailsWhenTheWatchdogsLockCannotBeTaken) {
  const posix::UniqueFd held = holdTheLock();
  ASSERT_TRUE(held);
  const osa::RunResult outcome = enable();
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_FALSE(fs::exists(fake() / "log")) << "sudo ran";
  EXPECT_FALSE(fs::exists(state() / "snapshot"));
  EXPECT_FALSE(fs::exists(state() / "active"));
}

struct DisarmingCase {
  const char* what;
  std::string snapshot;
  std::string world;  // "" all goes well, "sudo fails", "killed at sudo"
  std::string restore;
  friend void PrintTo(const DisarmingCase& c, std::ostream* os) { *os << c.what; }
};

class DisarmingCases : public LockedScript, public testing::WithParamInterface<DisarmingCase> {};

// The setting goes back before the markers go: whatever stops a disarm half-way leaves the
// heartbeat (and the snapshot) for the watchdog, never sleep off with nothing watching it.
TEST_P(DisarmingCases, GivesBackTheSnapshotAndOnlyThenTheMarkers) {
  const DisarmingCase& c = GetParam();
  put(fake() / "setting", "1\n");
  put(state() / "snapshot", c.snapshot);
  put(state() / "active", "");
  put(fake() / "world", c.world);

  const osa::RunResult outcome = disable();
  EXPECT_EQ(read(fake() / "log"), "sudo /usr/bin/pmset -a disablesleep " + c.restore + "\n");
  if (c.world.empty()) {
    expectResult(outcome, "Lid Protection disabled.");
    EXPECT_EQ(read(fake() / "setting"), c.restore + "\n");
    EXPECT_FALSE(fs::exists(state() / "active"));
    EXPECT_FALSE(fs::exists(state() / "snapshot"));
    return;
  }
  ASSERT_FALSE(outcome.succeeded);
  if (c.world == "sudo fails") {
    EXPECT_EQ(outcome.error.number, 1);
    EXPECT_EQ(outcome.error.message, "sudo: a password is required");
  } else {
    EXPECT_EQ(outcome.error.number, 128 + SIGKILL);
  }
  EXPECT_EQ(read(fake() / "setting"), "1\n");
  EXPECT_TRUE(fs::exists(state() / "active"));
  EXPECT_EQ(read(state() / "snapshot"), c.snapshot);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisarmingCases,
    testing::Values(DisarmingCase{"snapshot_1_keeps_sleep_off", "1\n", "", "1"},
                    DisarmingCase{"snapshot_0_gives_sleep_back", "0\n", "", "0"},
                    DisarmingCase{"any_other_snapshot_gives_sleep_back", "yes\n", "", "0"},
                    DisarmingCase{"refused_leaves_both_markers", "0\n", "sudo fails", "0"},
                    DisarmingCase{"killed_half_way_leaves_both_markers", "0\n", "killed at sudo",
                                  "0"}),
    [](const auto& p) { return std::string(p.param.what); });

// While the watchdog holds the lock a disarm waits, and gives up after 5 s having changed
// nothing, rather than act beside an assert.
TEST_F(LockedScript, DisarmFailsWhenTheWatchdogsLockCannotBeTaken) {
  put(state() / "snapshot", "0\n");
  put(state() / "active", "");
  const posix::UniqueFd held = holdTheLock();
  ASSERT_TRUE(held);
  const osa::RunResult outcome = disable();
  EXPECT_FALSE(outcome.succeeded);
  EXPECT_FALSE(fs::exists(fake() / "log")) << "sudo ran";
  EXPECT_TRUE(fs::exists(state() / "snapshot"));
  EXPECT_TRUE(fs::exists(state() / "active"));
}

TEST_P(WatchdogPass, ActsOnWhatItReads) {
  const WatchdogCase& c = GetParam();
  const fs::path fake = World::fake();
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

  posix::ProcessRequest request;
  request.executable = "/bin/zsh";
  request.arguments = {"zsh", "-f", "-c", std::string(fakes) + "\nsource \"$FAKE/watchdog.sh\""};
  request.environment = {"HOME=" + home().string(), "FAKE=" + fake.string(), "PATH=/usr/bin:/bin"};
  std::string why;
  const auto ran = posix::runProcess(request, why);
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
        // A heartbeat or clock it cannot read gives sleep back, as a stale heartbeat does.
        WatchdogCase{"failed_stat_gives_sleep_back", statFails, "0\n", charging, unlimited, 1,
                     gaveBack, true, std::nullopt, "",
                     "logger -t com.kavrel.wakelatch.watchdog -p user.notice restored (heartbeat "
                     "unreadable): disablesleep 0 held\n"},
        WatchdogCase{"stat_printing_garbage_gives_sleep_back", 1, "0\n", charging, unlimited, 1,
                     gaveBack, true, std::nullopt, "stat garbage"},
        WatchdogCase{"clock_printing_garbage_gives_sleep_back", 1, "0\n", charging, unlimited, 1,
                     gaveBack, true, std::nullopt, "clock garbage"},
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
        // A restore to 0 holds only when pmset's report says so, or has no such line.
        WatchdogCase{"restore_read_back_as_garbage_is_owed", 60, "0\n", charging, unlimited, 2,
                     repeat(gaveBack, 2), false, std::nullopt, "settings garbage"},
        WatchdogCase{"restore_read_back_cut_short_is_owed", 60, "0\n", charging, unlimited, 2,
                     repeat(gaveBack, 2), false, std::nullopt, "settings cut short"},
        WatchdogCase{"restore_read_back_with_more_than_a_value_is_owed", 60, "0\n", charging,
                     unlimited, 2, repeat(gaveBack, 2), false, std::nullopt, "setting with more"},
        WatchdogCase{"restore_read_back_without_the_line_holds", 60, "0\n", charging, unlimited, 1,
                     gaveBack, true, std::nullopt, "setting never shown"},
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
        WatchdogCase{"lid_unreadable_no_sleepnow", 1, "0\n", battery("12%"), unlimited, 1, gaveBack,
                     true, "garbage"},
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
