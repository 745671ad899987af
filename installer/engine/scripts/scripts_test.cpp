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
  EXPECT_THAT(shell.commands, ElementsAreArray({snapshotTest, removeActive, readSnapshot,
                                                GetParam().restore, removeSnapshot}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, DisableRestore,
    testing::Values(DisableCase{"one", output("1\n"), disableSleep},
                    DisableCase{"zero", output("0\n"), enableSleep},
                    DisableCase{"unreadable", failure(1, "cat: Permission denied\n"), enableSleep}),
    [](const auto& p) { return std::string(p.param.what); });

TEST(Status, ChecksTheSudoersRule) {
  FakeShell shell;
  expectResult(run(statusSource(), shell), "Lid Protection ready.");
  EXPECT_THAT(shell.commands, ElementsAre(testRule));

  shell.answers[testRule] = failure(1, "");
  const osa::RunResult outcome = run(statusSource(), shell);
  ASSERT_FALSE(outcome.succeeded);
  EXPECT_EQ(outcome.error.number, 1);
}

TEST(Watchdog, IsAZshScriptWithoutAFinalLineEnd) {
  const std::string_view text = watchdogText();
  EXPECT_TRUE(text.starts_with("#!/bin/zsh\nset -u\n"));
  EXPECT_FALSE(text.ends_with('\n'));
}

// A world for the watchdog: files that the fake tools read, and a log they write.
struct WatchdogCase {
  const char* what;
  std::optional<int> heartbeatAge;  // seconds; no "active" file when absent, no time when < 0
  std::optional<std::string> snapshot;
  std::string battery;  // what `pmset -g batt` prints
  std::string thermal;  // what `pmset -g therm` prints
  int passes;           // sleeps before the fake /bin/sleep ends the run
  std::string log;      // sudo calls and sleeps, in order
  bool restored;        // both marker files gone afterwards
  friend void PrintTo(const WatchdogCase& c, std::ostream* os) { *os << c.what; }
};

constexpr const char* assertSleepOff = "sudo -n /usr/bin/pmset -a disablesleep 1\n";
constexpr const char* giveSleepBack = "sudo -n /usr/bin/pmset -a disablesleep 0\n";
constexpr const char* sleepPass = "sleep 5\n";
const std::string charging =
    "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t80%; charged; 0:00 remaining "
    "present: true\n";
std::string battery(const std::string& level) {
  return "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t" + level +
         "; discharging; 2:10 remaining present: true\n";
}
const std::string unlimited = "CPU_Scheduler_Limit \t= 100\nCPU_Speed_Limit \t= 100\n";
const std::string noRecord = "Note: No CPU power status has been recorded\n";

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
// a path.
constexpr const char* fakes = R"(
fake="$FAKE"
passes=0
function /bin/date { /bin/cat "$fake/now"; }
function /usr/bin/stat {
  [[ "$1 $2" == "-f %m" && -e "$3" && -e "$fake/mtime" ]] || return 1
  /bin/cat "$fake/mtime"
}
function /usr/bin/pmset {
  case "$*" in
    "-g batt") /bin/cat "$fake/batt" ;;
    "-g therm") /bin/cat "$fake/therm" ;;
    *) return 1 ;;
  esac
}
function /usr/bin/sudo { print -r -- "sudo $*" >> "$fake/log"; }
function /bin/sleep {
  print -r -- "sleep $*" >> "$fake/log"
  (( ++passes < $(/bin/cat "$fake/passes") )) || exit 0
}
)";

TEST_P(WatchdogPass, ActsOnWhatItReads) {
  const WatchdogCase& c = GetParam();
  const fs::path fake = folder_ / "fake";
  put(fake / "now", "1000000\n");
  if (c.heartbeatAge) {
    put(state() / "active", "");
    // A negative age stands for a `stat` that fails.
    if (*c.heartbeatAge >= 0) put(fake / "mtime", std::to_string(1000000 - *c.heartbeatAge) + "\n");
  }
  if (c.snapshot) put(state() / "snapshot", *c.snapshot);
  put(fake / "batt", c.battery);
  put(fake / "therm", c.thermal);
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
                     repeat(std::string(assertSleepOff) + sleepPass, 3), false},
        WatchdogCase{"failed_stat_counts_as_fresh", -1, "0\n", charging, unlimited, 1,
                     std::string(assertSleepOff) + sleepPass, false},
        WatchdogCase{"stale_heartbeat_restores_the_snapshot", 13, "1\n", charging, unlimited, 1,
                     std::string(assertSleepOff) + sleepPass, true},
        WatchdogCase{"stale_heartbeat_without_snapshot_restores_sleep", 13, std::nullopt, charging,
                     unlimited, 2, std::string(giveSleepBack) + repeat(sleepPass, 2), true},
        WatchdogCase{"battery_at_15_restores", 1, "0\n", battery("15%"), unlimited, 1,
                     std::string(giveSleepBack) + sleepPass, true},
        WatchdogCase{"battery_at_16_does_not", 1, "0\n", battery("16%"), unlimited, 1,
                     std::string(assertSleepOff) + sleepPass, false},
        WatchdogCase{"battery_at_3_restores", 1, "0\n", battery("3%"), unlimited, 1,
                     std::string(giveSleepBack) + sleepPass, true},
        WatchdogCase{"no_battery_does_nothing", 1, "0\n", "Now drawing from 'AC Power'\n",
                     unlimited, 1, std::string(assertSleepOff) + sleepPass, false},
        WatchdogCase{"battery_without_a_level_does_nothing", 1, "0\n",
                     " -InternalBattery-0 (id=4653155)\tnot charging; present: true\n", unlimited,
                     1, std::string(assertSleepOff) + sleepPass, false},
        WatchdogCase{"only_the_first_battery_line_counts", 1, "0\n",
                     battery("50%") + " -InternalBattery-1 (id=1)\t5%; discharging;\n", unlimited,
                     1, std::string(assertSleepOff) + sleepPass, false},
        WatchdogCase{"speed_limit_99_restores", 1, "0\n", charging,
                     "CPU_Scheduler_Limit \t= 100\nCPU_Speed_Limit \t= 99\n", 1,
                     std::string(giveSleepBack) + sleepPass, true},
        WatchdogCase{"scheduler_limit_50_restores", 1, "1\n", charging,
                     "CPU_Scheduler_Limit \t= 50\nCPU_Speed_Limit \t= 100\n", 1,
                     std::string(assertSleepOff) + sleepPass, true},
        WatchdogCase{"limit_100_does_nothing", 1, "0\n", charging, unlimited, 1,
                     std::string(assertSleepOff) + sleepPass, false},
        WatchdogCase{"no_cpu_record_does_nothing", 1, "0\n", charging, noRecord, 1,
                     std::string(assertSleepOff) + sleepPass, false},
        WatchdogCase{"limit_without_a_number_does_nothing", 1, "0\n", charging,
                     "CPU_Speed_Limit \t= \n", 1, std::string(assertSleepOff) + sleepPass, false}),
    [](const auto& p) { return std::string(p.param.what); });

}  // namespace
}  // namespace kavrel::installer::scripts
