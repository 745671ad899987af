/*
 * Runs the engine's operations in a temporary home, with compiled AppleScripts, shell tools that
 * log their arguments, a fake helper on its own socket and a recorded authorization. The Engine
 * fixture owns these parts and passes their paths and callbacks to an InstallerEngine in one
 * settings value; a case arranges fakes or settings, runs an operation and compares the result
 * with the files and recorded calls. Those records grow for the whole test, so a case interested
 * in a later run cuts off the earlier calls. The cases build up from single helper calls and
 * scripts to the complete install and remove.
 */
#include "installer/engine/installer_engine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "installer/engine/cocoa_error.h"
#include "installer/engine/engine_test_support.h"
#include "installer/engine/scripts/scripts.h"
#include "platform/launchd/job_description.h"
#include "platform/posix/io.h"

namespace kavrel::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Answer;
using fakes::FakeBlessing;
using fakes::FakeHelper;
using fakes::FakeTools;
using posix::testing::TemporaryFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Calls = std::vector<std::vector<std::string>>;

// For the waits a case expects to run out: short, to keep the suite quick (the programs
// always wait 3.0 s and 8.0 s).
constexpr WaitLimits shortLimits{100ms, 100ms, 100ms};
// For every other wait: long enough never to run out on a loaded machine, so that only a
// handler can end it (a test hangs visibly when none does).
constexpr WaitLimits longLimits{600s, 600s, 600s};

std::string readText(const std::string& path) {
  std::string text;
  // A true result is a failed read. The marker stands in for the text so that a missing file fails
  // a comparison and shows why.
  if (posix::readFile(path, text, 1 << 20)) return "(unreadable)";
  return text;
}

bool exists(const std::string& path) {
  // symlink_status does not follow links, so a link whose target is gone counts as existing and
  // cannot pass for a deleted file.
  return fs::exists(fs::symlink_status(path));
}

// A temporary home with the Library folders a macOS account has, the fake tools, a fake
// helper in a service folder of its own, and an engine pointed at all of them.
class Engine : public ::testing::Test {
 protected:
  // home_, tools_ and helper_ are built from paths in folder_, so folder_ has to be declared
  // first. Members are destroyed in reverse order, which stops the helper before folder_ goes.
  explicit Engine(const std::string& homeName = "alice")
      : home_(folder_.folder(homeName)),
        tools_(folder_.path("tools")),
        helper_(folder_.folder("services")) {
    // The engine expects LaunchAgents to be there and fails without it. The Application Scripts
    // folder is not made here, so an install has to create it.
    fs::create_directories(home_ + "/Library/LaunchAgents");
    fs::create_directories(home_ + "/Library/Application Support");
    fs::create_directories(folder_.path("sudoers.d"));
  }

  InstallerSettings settings(WaitLimits limits = longLimits) {
    InstallerSettings s;
    s.locations = InstallerLocations::forHome(home_);
    s.userName = "alice";
    s.userId = 501;
    s.osacompile = tools_.osacompile();
    s.launchctl = tools_.launchctl();
    // Nothing in the fakes writes this file; a probe case that needs the rule puts it there
    // itself.
    s.sudoersFile = folder_.path("sudoers.d/kavrel_wakelatch");
    s.scriptRunner = KAVREL_OSARUNNER_PATH;
    s.systemServiceFolder = folder_.path("services");
    s.limits = limits;
    // The callbacks hold a pointer to blessing_ and read its fields when they are called, so a
    // field changed after this line still counts, and the settings must not outlive the fixture.
    s.blessing = blessing_.blessing();
    return s;
  }
  InstallerEngine engine(WaitLimits limits = longLimits) {
    return InstallerEngine(settings(limits));
  }

  // Spelled out here and not taken from InstallerLocations, so a changed location in the engine
  // shows up as a failed test.
  std::string scripts() const { return home_ + "/Library/Application Scripts/com.tamsel.kavrel"; }
  std::string script(std::string_view name) const { return scripts() + "/" + std::string(name); }
  std::string state() const { return home_ + "/Library/Application Support/Kavrel/Wakelatch"; }
  std::string watchdog() const { return state() + "/wakelatch-watchdog.sh"; }
  std::string agent() const {
    return home_ + "/Library/LaunchAgents/com.kavrel.wakelatch.watchdog.plist";
  }
  std::string sudoers() const { return folder_.path("sudoers.d/kavrel_wakelatch"); }

  // Compiles `source` with the real osacompile to `destination`.
  void compile(const std::string& source, const std::string& destination) {
    fs::create_directories(fs::path(destination).parent_path());
    const std::string from = folder_.file("source.applescript", source);
    ASSERT_TRUE(InstallerEngine::runTool(KAVREL_OSACOMPILE_PATH, {"-o", destination, from}))
        << source;
  }

  // The names in a folder, sorted; empty when it does not exist.
  static std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With an error code the iterator of a folder that cannot be opened is the end iterator, so
    // the loop is skipped and nothing is thrown.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TemporaryFolder folder_;
  std::string home_;
  FakeTools tools_;
  FakeHelper helper_;
  FakeBlessing blessing_;
};

// ----- helper client

enum class Call { ping, install, remove };

struct ClientCase {
  const char* name;
  Call call;
  bool accepts;     // the helper takes the connection
  bool registered;  // a helper listens at all
  Answer answer;
  WaitLimits limits;
  bool expected;
};

class HelperClient : public Engine, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(HelperClient, ReducesEveryOutcomeToOneBoolean) {
  const ClientCase& c = GetParam();
  helper_.accepts = c.accepts;
  helper_.ping = helper_.install = helper_.remove = c.answer;
  InstallerSettings s = settings(c.limits);
  // A folder without a socket stands for a helper that is not registered: the connection ends in
  // an error instead of waiting for the limit.
  if (!c.registered) s.systemServiceFolder = folder_.folder("no-services");
  const InstallerEngine e(s);

  // Starts as the wrong answer, so a call that no case handles fails the test.
  bool result = !c.expected;
  switch (c.call) {
    case Call::ping:
      result = e.pingHelper();
      break;
    case Call::install:
      result = e.installHelperConfiguration("alice");
      break;
    case Call::remove:
      result = e.removeHelperConfiguration();
      break;
  }
  EXPECT_EQ(result, c.expected);
  // The fake records a request before it decides on the answer, so one that is left unanswered is
  // still listed. Without an accepted connection no request can arrive.
  if (c.accepts && c.registered) {
    const char* request = c.call == Call::ping      ? "ping"
                          : c.call == Call::install ? "install alice"
                                                    : "remove";
    EXPECT_THAT(helper_.calls(), ElementsAre(request));
  } else {
    EXPECT_THAT(helper_.calls(), IsEmpty());
  }
  // Compares connections opened and closed; in the refused and unregistered cases both are 0 and
  // it holds at once.
  EXPECT_TRUE(helper_.allConnectionsEnded()) << "a connection was left open";
}

// The error cases use limits of ten minutes: only the connection's error can end them.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, HelperClient,
    ::testing::Values(
        ClientCase{"PingAnswered", Call::ping, true, true, Answer::succeed, longLimits, true},
        ClientCase{"InstallSucceeded", Call::install, true, true, Answer::succeed, longLimits,
                   true},
        ClientCase{"RemoveSucceeded", Call::remove, true, true, Answer::succeed, longLimits, true},
        ClientCase{"InstallFailed", Call::install, true, true, Answer::fail, longLimits, false},
        ClientCase{"RemoveFailed", Call::remove, true, true, Answer::fail, longLimits, false},
        ClientCase{"PingNeverAnswered", Call::ping, true, true, Answer::never, shortLimits, false},
        ClientCase{"InstallNeverAnswered", Call::install, true, true, Answer::never, shortLimits,
                   false},
        ClientCase{"RemoveNeverAnswered", Call::remove, true, true, Answer::never, shortLimits,
                   false},
        ClientCase{"PingRefused", Call::ping, false, true, Answer::succeed, longLimits, false},
        ClientCase{"InstallRefused", Call::install, false, true, Answer::succeed, longLimits,
                   false},
        ClientCase{"RemoveRefused", Call::remove, false, true, Answer::succeed, longLimits, false},
        ClientCase{"PingWithoutHelper", Call::ping, true, false, Answer::succeed, longLimits,
                   false},
        ClientCase{"InstallWithoutHelper", Call::install, true, false, Answer::succeed, longLimits,
                   false},
        ClientCase{"RemoveWithoutHelper", Call::remove, true, false, Answer::succeed, longLimits,
                   false}),
    [](const auto& param) { return std::string(param.param.name); });

// The client ignores the text of a ping reply and answers true as soon as one arrives.
TEST_F(Engine, AnyPingAnswerCountsEvenAnEmptyOne) {
  helper_.setPingText("");
  EXPECT_TRUE(engine().pingHelper());
}

// A reply that comes after its call gave up lands in that call's own cell: the calls after
// it see only their own answers.
TEST_F(Engine, ALateReplyWritesOnlyItsOwnCall) {
  // Both engines talk to the same helper. The impatient one gives up after 100 ms, the other has
  // ten minutes, so its results can come only from an actual answer.
  const InstallerEngine impatient = engine(shortLimits);
  const InstallerEngine e = engine();
  helper_.install = Answer::never;
  EXPECT_FALSE(impatient.installHelperConfiguration("alice"));
  EXPECT_FALSE(impatient.installHelperConfiguration("alice"));
  helper_.install = Answer::fail;
  EXPECT_FALSE(e.installHelperConfiguration("alice"));
  helper_.install = Answer::succeed;
  EXPECT_TRUE(e.installHelperConfiguration("alice"));
  helper_.install = Answer::never;
  EXPECT_FALSE(impatient.installHelperConfiguration("alice"));
  // Two unanswered calls, one failure, one success and another unanswered call make five requests;
  // none was sent twice.
  EXPECT_EQ(helper_.calls().size(), 5u);
  EXPECT_TRUE(helper_.allConnectionsEnded());
}

TEST_F(Engine, CallsFromSeveralThreadsEachGetTheirOwnAnswer) {
  // One engine serves all threads: its operations are const and keep nothing between calls, and
  // each request has a connection of its own.
  const InstallerEngine e = engine();
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // A thread counts only when both of its requests succeeded, one after the other, so 8 means
      // that all 16 were answered.
      if (e.pingHelper() && e.removeHelperConfiguration()) ++succeeded;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 8);
  EXPECT_TRUE(helper_.allConnectionsEnded());
}

struct NameCase {
  const char* name;
  std::string userName;
  bool sent;
};

class UserNames : public Engine, public ::testing::WithParamInterface<NameCase> {};

TEST_P(UserNames, OnlyNamesThatPassTheRuleReachTheHelperUnchanged) {
  const NameCase& c = GetParam();
  // The fake accepts any install request, so false can only come from the client's own check of
  // the name.
  EXPECT_EQ(engine().installHelperConfiguration(c.userName), c.sent);
  if (c.sent) {
    EXPECT_THAT(helper_.calls(), ElementsAre("install " + c.userName));
  } else {
    // Counting connections is stricter than counting requests: the name has to be refused before
    // anything is opened.
    EXPECT_EQ(helper_.connectionsAccepted(), 0) << "a refused name made a connection";
  }
}

// The limit lies between 128 and 129 letters. Letters and digits outside ASCII pass, and the o
// followed by the combining mark U+0308 has to arrive as those two characters, not merged into the
// single letter U+00F6.
INSTANTIATE_TEST_SUITE_P(
    Rule, UserNames,
    ::testing::Values(NameCase{"Plain", "alice.b_c-9", true},
                      NameCase{"OneHundredTwentyEightLetters", std::string(128, 'a'), true},
                      NameCase{"OneHundredTwentyNineLetters", std::string(129, 'a'), false},
                      NameCase{"Empty", "", false}, NameCase{"Space", "al ice", false},
                      NameCase{"AtSign", "alice@host", false}, NameCase{"Slash", "../alice", false},
                      NameCase{"Colon", "al:ice", false}, NameCase{"Accented", "J\u00f6rg", true},
                      NameCase{"Cyrillic", "\u0417\u043e\u044f", true},
                      NameCase{"ArabicIndicDigits", "\u0661\u0662\u0663", true},
                      NameCase{"NotNormalised", "Jo\u0308rg", true}),
    [](const auto& param) { return std::string(param.param.name); });

// ----- user scripts

struct ScriptCase {
  const char* name;
  std::optional<std::string> source;  // compiled to the script's place; nothing: no file
  bool compiled;                      // false: the source itself is put there
  bool expected;
  WaitLimits limits = longLimits;
};

class UserScripts : public Engine, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(UserScripts, RunToTheirEndWithoutAnErrorWithinTheLimit) {
  const ScriptCase& c = GetParam();
  const std::string path = script("wakelatch-status.scpt");
  // A row gives one of three states: a compiled script, plain source under the compiled script's
  // name, or no file, where compiled has no effect.
  if (c.source && c.compiled) compile(*c.source, path);
  if (c.source && !c.compiled) {
    fs::create_directories(scripts());
    std::ofstream(path) << *c.source;
  }
  EXPECT_EQ(engine(c.limits).runUserScript(path), c.expected);
}

// The returned text plays no part: ending without an error is enough. The script that sleeps 1 s
// meets a limit of 100 ms, so the wait runs out about 900 ms before it ends.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, UserScripts,
    ::testing::Values(
        ScriptCase{"EndsNormally", "on run\n  return \"whatever it says\"\nend run\n", true, true},
        ScriptCase{"RaisesAnError", "on run\n  do shell script \"exit 3\"\nend run\n", true, false},
        ScriptCase{"OutlastsTheLimit", "on run\n  do shell script \"/bin/sleep 1\"\nend run\n",
                   true, false, shortLimits},
        ScriptCase{"NotACompiledScript", "on run\n  return \"x\"\nend run\n", false, false},
        ScriptCase{"Missing", std::nullopt, true, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Engine, WithoutADisableScriptThereIsNothingToRun) {
  // A missing script counts as disarmed, which lets a removal go on when the scripts are not there
  // or only partly installed.
  EXPECT_TRUE(engine().runDisableScript());
  compile("on run\n  do shell script \"exit 1\"\nend run\n", script("wakelatch-disable.scpt"));
  EXPECT_FALSE(engine().runDisableScript());
}

// ----- the probe

struct ProbeCase {
  const char* name;
  bool helperAnswers;
  bool sudoers;
  std::optional<std::string> status;  // the status script's source; nothing: no script
  bool expected;
  // Tells a probe that stopped early from one whose script ran and failed; both give false.
  bool statusRuns;
};

class Probe : public Engine, public ::testing::WithParamInterface<ProbeCase> {};

// The status script leaves a mark when it runs, so the table can tell whether it did.
TEST_P(Probe, TestsHelperRuleAndStatusScriptInOrder) {
  const ProbeCase& c = GetParam();
  const std::string mark = folder_.path("status-ran");
  helper_.ping = c.helperAnswers ? Answer::succeed : Answer::never;
  // AllPresent expects true with this shortened line, so the rule file's presence is what the
  // probe needs, not a working rule.
  if (c.sudoers) std::ofstream(sudoers()) << "alice ALL=(root) NOPASSWD: …";
  if (c.status) {
    std::string source = *c.status;
    // Puts the real path in place of the four letters MARK. A source without that word would make
    // replace throw, since find then gives no position.
    source.replace(source.find("MARK"), 4, mark);
    compile(source, script("wakelatch-status.scpt"));
  }
  WaitLimits limits = longLimits;
  // Only the ping is cut short; a status script that ran by mistake would still have the time to
  // leave its mark.
  if (!c.helperAnswers) limits.ping = shortLimits.ping;
  EXPECT_EQ(engine(limits).checkInstalled(), c.expected);
  // The mark checks the order: with a silent helper or no rule the probe has to stop before it
  // starts the script.
  EXPECT_EQ(exists(mark), c.statusRuns);
  EXPECT_THAT(helper_.calls(), ElementsAre("ping"));
}

const std::string readyStatus =
    "on run\n  do shell script \"/usr/bin/touch MARK\"\n  return \"anything\"\nend run\n";
// The touch comes before the failing exit, so the mark shows that the script ran although the
// probe gives false.
const std::string failingStatus =
    "on run\n  do shell script \"/usr/bin/touch MARK; exit 1\"\nend run\n";

INSTANTIATE_TEST_SUITE_P(
    Conditions, Probe,
    ::testing::Values(ProbeCase{"AllPresent", true, true, readyStatus, true, true},
                      ProbeCase{"HelperSilent", false, true, readyStatus, false, false},
                      ProbeCase{"NoSudoersRule", true, false, readyStatus, false, false},
                      ProbeCase{"NoStatusScript", true, true, std::nullopt, false, false},
                      ProbeCase{"StatusScriptFails", true, true, failingStatus, false, true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Engine, ProbeWithoutAHelperTestsNothing) {
  std::ofstream(sudoers()) << "rule";
  compile(readyStatus.substr(0, readyStatus.find("MARK")) + folder_.path("ran") +
              readyStatus.substr(readyStatus.find("MARK") + 4),
          script("wakelatch-status.scpt"));
  InstallerSettings s = settings();
  s.systemServiceFolder = folder_.folder("no-services");
  EXPECT_FALSE(InstallerEngine(s).checkInstalled());
  // Rule and script are both in order here, so only the missing helper can have kept the script
  // from running.
  EXPECT_FALSE(exists(folder_.path("ran")));
}

TEST_F(Engine, ProbeRefusesAStatusFileThatIsNoCompiledScript) {
  std::ofstream(sudoers()) << "rule";
  fs::create_directories(scripts());
  // The text is the engine's own status source, yet uncompiled: it is refused for its form, not
  // for what it says.
  std::ofstream(script("wakelatch-status.scpt")) << scripts::statusSource();
  EXPECT_FALSE(engine().checkInstalled());
}

// ----- artefacts

// The LaunchAgent as its description gives it, nine lines, the last without a line end.
std::string expectedAgent(const std::string& watchdog) {
  // The path goes in unescaped, so this text fits only homes without characters that XML reserves;
  // UnusualHome parses the file instead.
  const std::string indent = "    ";
  const std::string lines[] = {
      R"(<?xml version="1.0" encoding="UTF-8"?>)",
      R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" )"
      R"("http://www.apple.com/DTDs/PropertyList-1.0.dtd">)",
      R"(<plist version="1.0"><dict>)",
      indent + R"(<key>Label</key><string>com.kavrel.wakelatch.watchdog</string>)",
      indent + R"(<key>ProgramArguments</key><array><string>/bin/zsh</string><string>)" + watchdog +
          "</string></array>",
      indent + R"(<key>RunAtLoad</key><true/>)",
      indent + R"(<key>KeepAlive</key><true/>)",
      indent + R"(<key>ProcessType</key><string>Background</string>)",
      "</dict></plist>",
  };
  std::string text;
  // The text is empty only before the first line, so line ends go between lines and none follows
  // the last.
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

Calls compileCalls(const std::string& scripts, std::initializer_list<const char*> verbs) {
  Calls calls;
  for (const char* verb : verbs) {
    const std::string base = scripts + "/wakelatch-" + verb;
    // One compile as the log shows it: for enable, wakelatch-enable.applescript beside the output
    // becomes wakelatch-enable.scpt. The order of the verbs is the expected order of the calls.
    calls.push_back({"osacompile", "-o", base + ".scpt", base + ".applescript"});
  }
  return calls;
}

TEST_F(Engine, InstallFilesWritesEveryArtefactAndReloadsTheAgent) {
  // An error code converts to true when it holds an error, so ASSERT_FALSE and EXPECT_FALSE on
  // these operations ask for success.
  ASSERT_FALSE(engine().installFiles());

  Calls expected = compileCalls(scripts(), {"enable", "renew", "disable", "status"});
  // A loaded agent cannot be bootstrapped a second time, so the bootout has to come first even
  // when nothing may be loaded.
  expected.push_back({"launchctl", "bootout", "gui/501/com.kavrel.wakelatch.watchdog"});
  expected.push_back({"launchctl", "bootstrap", "gui/501", agent()});
  EXPECT_EQ(tools_.calls(), expected);

  // Exactly these four names: a temporary .applescript source that stayed behind would fail here.
  EXPECT_THAT(entries(scripts()), ElementsAre("wakelatch-disable.scpt", "wakelatch-enable.scpt",
                                              "wakelatch-renew.scpt", "wakelatch-status.scpt"));
  EXPECT_THAT(entries(state()), ElementsAre("wakelatch-watchdog.sh"));
  EXPECT_EQ(readText(watchdog()), scripts::watchdogText());
  struct stat st {};
  ASSERT_EQ(::stat(watchdog().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(readText(agent()), expectedAgent(watchdog()));
  for (const std::string_view name : {scripts::enableScriptName, scripts::renewScriptName,
                                      scripts::disableScriptName, scripts::statusScriptName}) {
    osa::ScriptError error;
    EXPECT_NE(osa::UserAppleScriptTask::create(script(name), error), nullptr)
        << name << " is no compiled script: " << error.message;
  }
}

TEST_F(Engine, ASecondInstallOverwritesEverythingAndBootsOutBeforeBootstrapping) {
  ASSERT_FALSE(engine().installFiles());
  for (const std::string& path : {script("wakelatch-enable.scpt"), watchdog(), agent()}) {
    // Overwriting the files with a marker tells a rewritten file from one the second install
    // merely left alone.
    std::ofstream(path) << "stale";
  }
  const std::size_t before = tools_.calls().size();
  ASSERT_FALSE(engine().installFiles());

  const Calls all = tools_.calls();
  const Calls second(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // Four compiles and two launchctl calls make six, so the agent's reload sits at positions 4 and
  // 5.
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[4][1], "bootout");
  EXPECT_EQ(second[5][1], "bootstrap");
  EXPECT_NE(readText(script("wakelatch-enable.scpt")), "stale");
  EXPECT_EQ(readText(watchdog()), scripts::watchdogText());
  EXPECT_EQ(readText(agent()), expectedAgent(watchdog()));
}

TEST_F(Engine, AFailingBootoutIsIgnored) {
  tools_.failOn("bootout");
  EXPECT_FALSE(engine().installFiles());
  EXPECT_EQ(tools_.callsOf("launchctl").size(), 2u);
}

TEST_F(Engine, TheUserIdIsWrittenInDecimal) {
  InstallerSettings s = settings();
  s.userId = 7;
  ASSERT_FALSE(InstallerEngine(s).reloadWatchdogAgent());
  EXPECT_EQ(tools_.calls(), (Calls{{"launchctl", "bootout", "gui/7/com.kavrel.wakelatch.watchdog"},
                                   {"launchctl", "bootstrap", "gui/7", agent()}}));
}

// What installFiles leaves when a step fails: it stops there and undoes nothing.
struct FailureCase {
  const char* name;
  // Takes the base fixture because the derived one is declared further down; the table's functions
  // cast back to it, which holds as the table runs only with InstallFilesFailure.
  std::function<void(Engine&)> arrange;
  std::error_code expected;
  std::vector<std::string> scriptsLeft;
  bool watchdogLeft;
  bool agentLeft;
  std::size_t launchctlCalls;
};

class InstallFilesFailure : public Engine, public ::testing::WithParamInterface<FailureCase> {
 public:
  void failOn(const std::string& cue) { tools_.failOn(cue); }
  void removeLaunchAgents() { fs::remove_all(home_ + "/Library/LaunchAgents"); }
};

TEST_P(InstallFilesFailure, StopsAtTheFailingStep) {
  const FailureCase& c = GetParam();
  c.arrange(*this);
  // Two error codes are equal only if value and category agree, so ENOENT from the system cannot
  // pass for one of the Cocoa codes.
  EXPECT_EQ(engine().installFiles(), c.expected);
  EXPECT_EQ(entries(scripts()), c.scriptsLeft) << "no temporary source may stay either";
  EXPECT_EQ(exists(watchdog()), c.watchdogLeft);
  EXPECT_EQ(exists(agent()), c.agentLeft);
  EXPECT_EQ(tools_.callsOf("launchctl").size(), c.launchctlCalls);
  // The folder exists even when the second script fails to compile: it is made before that point
  // and is not taken back.
  EXPECT_TRUE(fs::is_directory(state()));
}

// The steps run in the order scripts, watchdog, agent, reload. A failing renew therefore leaves
// only enable; without the LaunchAgents folder the scripts and the watchdog are there but
// launchctl was not called; a failing bootstrap leaves all files and two calls, the bootout and
// itself.
INSTANTIATE_TEST_SUITE_P(
    Steps, InstallFilesFailure,
    ::testing::Values(
        FailureCase{
            "RenewDoesNotCompile",
            [](Engine& e) { static_cast<InstallFilesFailure&>(e).failOn("wakelatch-renew.scpt"); },
            CocoaError::fileWriteUnknown,
            {"wakelatch-enable.scpt"},
            false,
            false,
            0},
        FailureCase{"NoLaunchAgentsFolder",
                    [](Engine& e) { static_cast<InstallFilesFailure&>(e).removeLaunchAgents(); },
                    std::error_code(ENOENT, std::system_category()),
                    {"wakelatch-disable.scpt", "wakelatch-enable.scpt", "wakelatch-renew.scpt",
                     "wakelatch-status.scpt"},
                    true,
                    false,
                    0},
        FailureCase{"BootstrapFails",
                    [](Engine& e) { static_cast<InstallFilesFailure&>(e).failOn("bootstrap"); },
                    CocoaError::fileWriteUnknown,
                    {"wakelatch-disable.scpt", "wakelatch-enable.scpt", "wakelatch-renew.scpt",
                     "wakelatch-status.scpt"},
                    true,
                    true,
                    2}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Engine, WithoutAnApplicationSupportFolderNothingIsCreated) {
  InstallerSettings s = settings();
  s.locations.stateDirectory.reset();
  // The unknown state folder is noticed before the first step, so not even the scripts folder is
  // made.
  EXPECT_EQ(InstallerEngine(s).installFiles(), CocoaError::fileNoSuchFile);
  EXPECT_FALSE(exists(scripts()));
  EXPECT_THAT(tools_.calls(), IsEmpty());
}

TEST_F(Engine, AnOsacompileThatCannotStartFailsAndLeavesNoSource) {
  InstallerSettings s = settings();
  s.osacompile = folder_.path("no-such-osacompile");
  // compileScript writes its source beside the output, and this case calls it without
  // installFiles, which would have made the folder.
  fs::create_directories(scripts());
  EXPECT_EQ(InstallerEngine(s).compileScript("on run\nend run\n", script("x.scpt")),
            CocoaError::fileWriteUnknown);
  EXPECT_THAT(entries(scripts()), IsEmpty());
}

TEST_F(Engine, CompileScriptHandsOsacompileOutputThenSource) {
  fs::create_directories(scripts());
  ASSERT_FALSE(engine().compileScript("on run\nend run\n", script("x.scpt")));
  EXPECT_EQ(tools_.calls(),
            (Calls{{"osacompile", "-o", script("x.scpt"), script("x.applescript")}}));
  EXPECT_THAT(entries(scripts()), ElementsAre("x.scpt"));
}

// A home whose path XML would misread still gives a property list that launchd reads back
// with the watchdog's exact path.
class UnusualHome : public Engine {
 protected:
  // Unescaped, the ampersand would begin an entity and the opening angle bracket a tag; the spaces
  // need no escaping.
  UnusualHome() : Engine("Tom & Jerry <home>") {}
};

TEST_F(UnusualHome, TheWatchdogPathIsEscapedInThePropertyList) {
  ASSERT_FALSE(engine().installFiles());
  // Parsing the file shows that the escaped text reads back as the exact path, whichever of XML's
  // escapes the engine chose.
  const auto parsed = launchd::parseJobDescription(readText(agent()));
  ASSERT_TRUE(std::holds_alternative<launchd::JobDescription>(parsed))
      << std::get<launchd::JobDescriptionError>(parsed).message;
  const auto& job = std::get<launchd::JobDescription>(parsed);
  EXPECT_EQ(job.label, "com.kavrel.wakelatch.watchdog");
  EXPECT_THAT(job.arguments, ElementsAre("/bin/zsh", watchdog()));
  EXPECT_TRUE(job.runAtLoad);
  EXPECT_TRUE(job.keepAlive);
  EXPECT_EQ(job.processType, "Background");
}

TEST(LaunchAgentText, AnOrdinaryPathIsWrittenAsItIs) {
  const std::string path =
      "/Users/alice/Library/Application Support/Kavrel/Wakelatch/"
      "wakelatch-watchdog.sh";
  EXPECT_EQ(InstallerEngine::launchAgentText(path), expectedAgent(path));
}

TEST(Locations, HangOffTheHomeFolder) {
  const InstallerLocations l = InstallerLocations::forHome("/Users/alice/");
  EXPECT_EQ(l.scriptsDirectory, "/Users/alice/Library/Application Scripts/com.tamsel.kavrel");
  EXPECT_EQ(l.stateDirectory, "/Users/alice/Library/Application Support/Kavrel/Wakelatch");
  EXPECT_EQ(l.launchAgentFile,
            "/Users/alice/Library/LaunchAgents/com.kavrel.wakelatch.watchdog.plist");
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative")}) {
    // A relative home would give paths that depend on the working directory, so it counts as
    // unknown like a missing one.
    const InstallerLocations unknown = InstallerLocations::forHome(none);
    EXPECT_EQ(unknown.scriptsDirectory, "");
    EXPECT_EQ(unknown.stateDirectory, std::nullopt);
    EXPECT_EQ(unknown.launchAgentFile, "");
  }
}

TEST(Locations, AreWorkedOutOnceForTheWholeProcess) {
  // Sized in advance so that each thread writes to a slot of its own and no slot moves while they
  // run.
  std::vector<const InstallerLocations*> seen(8);
  std::vector<std::thread> threads;
  threads.reserve(seen.size());
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = &InstallerLocations::ofCurrentUser(); });
  }
  for (std::thread& t : threads) t.join();
  // Equal addresses mean one shared object; equal contents alone could hide that it was worked out
  // several times.
  for (const InstallerLocations* l : seen) EXPECT_EQ(l, seen[0]);
  EXPECT_EQ(&currentUserName(), &currentUserName());
}

TEST(CocoaErrors, KeepTheirCodesInADomainOfTheirOwn) {
  const std::error_code noFile = CocoaError::fileNoSuchFile;
  const std::error_code write = CocoaError::fileWriteUnknown;
  EXPECT_EQ(noFile.value(), 4);
  EXPECT_EQ(write.value(), 512);
  EXPECT_STREQ(noFile.category().name(), "NSCocoaErrorDomain");
  // The same number 4 in another category is another error, so a Cocoa code is not mistaken for
  // the system's error 4.
  EXPECT_NE(noFile, std::error_code(4, std::system_category()));
}

// ----- tools

TEST(RunTool, TrueOnlyForAToolThatStartedAndExitedWithZero) {
  EXPECT_TRUE(InstallerEngine::runTool("/bin/true", {}));
  EXPECT_FALSE(InstallerEngine::runTool("/bin/false", {}));
  EXPECT_FALSE(InstallerEngine::runTool("/no/such/tool", {}));
  // A bare name is not looked up in PATH, so it cannot start here.
  EXPECT_FALSE(InstallerEngine::runTool("true", {}));
  EXPECT_FALSE(InstallerEngine::runTool("/bin/sh", {"-c", "kill -9 $$"}));
  // The argument with a space and a semicolon arrives whole, since no shell splits it on the way;
  // the sh before it becomes $0 and makes it $1.
  EXPECT_TRUE(InstallerEngine::runTool("/bin/sh", {"-c", "test \"$1\" = 'a b;c'", "sh", "a b;c"}));
}

// The tool inherits the standard streams and no other descriptor.
TEST(RunTool, PassesOnlyTheStandardDescriptors) {
  TemporaryFolder folder;
  const posix::UniqueFd file(::open(folder.file("f", "x").c_str(), O_RDONLY | O_CLOEXEC));
  // F_DUPFD gives the first free number from 100 up and clears the close-on-exec flag, so a plain
  // start would pass this descriptor on.
  const posix::UniqueFd open(::fcntl(file.get(), F_DUPFD, 100));  // not close-on-exec
  ASSERT_TRUE(open);
  const std::string listing = folder.path("fds");
  EXPECT_TRUE(InstallerEngine::runTool("/bin/sh", {"-c", "ls /proc/self/fd > '" + listing + "'"}));
  std::vector<std::string> fds;
  std::ifstream in(listing);
  for (std::string line; std::getline(in, line);) fds.push_back(line);
  // 0, 1, 2 and the one ls opens to list them.
  EXPECT_EQ(fds.size(), 4u) << ::testing::PrintToString(fds);
  EXPECT_THAT(fds, ::testing::Not(::testing::Contains(std::to_string(open.get()))));
}

// ----- artefact removal

TEST_F(Engine, RemovingWhatIsNotThereRunsNoToolAndSucceeds) {
  EXPECT_FALSE(engine().removeInstalledFiles());
  EXPECT_FALSE(engine().removeInstalledFiles());
  // Without an agent file there is nothing to unload, so even the bootout is left out.
  EXPECT_THAT(tools_.calls(), IsEmpty());
}

TEST_F(Engine, RemovalTakesEverythingButTheScriptsFolder) {
  ASSERT_FALSE(engine().installFiles());
  std::ofstream(state() + "/active") << "";
  std::ofstream(state() + "/snapshot") << "0\n";
  fs::remove(script("wakelatch-renew.scpt"));
  tools_.failOn("bootout");  // not loaded: unnoticed
  const std::size_t before = tools_.calls().size();

  EXPECT_FALSE(engine().removeInstalledFiles());
  const Calls all = tools_.calls();
  EXPECT_EQ(Calls(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (Calls{{"launchctl", "bootout", "gui/501/com.kavrel.wakelatch.watchdog"}}));
  EXPECT_FALSE(exists(agent()));
  EXPECT_FALSE(exists(state()));
  EXPECT_TRUE(fs::is_directory(scripts()));
  EXPECT_THAT(entries(scripts()), IsEmpty());
}

TEST_F(Engine, RemovalDeletesFilesAndLinksAtFilePathsButNoFolder) {
  ASSERT_FALSE(engine().installFiles());
  const std::string elsewhere = folder_.file("elsewhere.txt", "kept");
  fs::remove(script("wakelatch-enable.scpt"));
  // The link leads outside the scripts folder, so the case can tell deleting the link from
  // deleting its target.
  fs::create_symlink(elsewhere, script("wakelatch-enable.scpt"));
  fs::remove(script("wakelatch-status.scpt"));
  fs::create_directories(script("wakelatch-status.scpt"));
  std::ofstream(script("wakelatch-status.scpt") + "/own") << "hers";

  // A script's deletion may fail unnoticed; the LaunchAgent's may not.
  EXPECT_FALSE(engine().removeInstalledFiles());
  EXPECT_THAT(entries(scripts()), ElementsAre("wakelatch-status.scpt"));
  EXPECT_EQ(readText(script("wakelatch-status.scpt") + "/own"), "hers");
  EXPECT_EQ(readText(elsewhere), "kept");

  // The removal above deleted the agent file, so its path is free for a folder. The agent is the
  // first item, and its error stops the next removal there.
  fs::create_directories(agent());
  std::ofstream(agent() + "/own") << "hers";
  EXPECT_EQ(engine().removeInstalledFiles(), std::errc::is_a_directory);
  EXPECT_EQ(readText(agent() + "/own"), "hers");
}

TEST_F(Engine, WithoutAStateFolderRemovalSkipsIt) {
  ASSERT_FALSE(engine().installFiles());
  InstallerSettings s = settings();
  s.locations.stateDirectory.reset();
  EXPECT_FALSE(InstallerEngine(s).removeInstalledFiles());
  EXPECT_FALSE(exists(agent()));
  EXPECT_TRUE(exists(watchdog()));
}

// ----- install

struct InstallCase {
  const char* name;
  // Changes the fakes and settings after the defaults are in place, so a row names only what
  // differs from a full success.
  std::function<void(FakeBlessing&, FakeHelper&, FakeTools&, InstallerSettings&)> arrange;
  bool succeeded;
  std::string message;
  bool filesWritten;  // installFiles ran
  bool ruleAsked;     // the helper was asked for the rule
  bool freed;         // the reference was made, so it is freed
};

class Install : public Engine, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(Install, GivesOneMessagePerOutcomeAndFreesTheReferenceLast) {
  const InstallCase& c = GetParam();
  InstallerSettings s = settings();
  c.arrange(blessing_, helper_, tools_, s);
  std::size_t helperCallsAtFree = 0;
  std::size_t toolCallsAtFree = 0;
  // Takes both counts when the reference is freed. If they equal the counts at the end, no helper
  // request or tool call came later, clean-up after a failure included.
  blessing_.onFree = [&] {
    helperCallsAtFree = helper_.calls().size();
    toolCallsAtFree = tools_.calls().size();
  };
  s.blessing = blessing_.blessing();

  const WakelatchInstaller::Result result = InstallerEngine(s).install();
  EXPECT_EQ(result.succeeded, c.succeeded);
  EXPECT_EQ(result.message, c.message);

  std::vector<std::string> expectedBlessing{"create 19"};
  // Without a reference there is nothing to bless with or to free, so the create call stands
  // alone.
  if (c.freed) {
    expectedBlessing.push_back(
        "bless kSMDomainSystemLaunchd com.kavrel.app.helper with the reference");
    expectedBlessing.push_back("free 0 the reference");
    EXPECT_EQ(helperCallsAtFree, helper_.calls().size()) << "freed before the last step";
    EXPECT_EQ(toolCallsAtFree, tools_.calls().size()) << "freed before the last step";
  }
  EXPECT_EQ(blessing_.calls(), expectedBlessing);
  EXPECT_EQ(!tools_.callsOf("osacompile").empty(), c.filesWritten);
  const auto calls = helper_.calls();
  // Counting both spellings also catches the invalid name on its way to the helper, where the
  // expected count is 0.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "install alice") +
                std::count(calls.begin(), calls.end(), "install al ice"),
            c.ruleAsked ? 1 : 0);

  // Only a full success leaves artefacts behind.
  const bool artefacts = c.succeeded;
  EXPECT_EQ(exists(agent()), artefacts);
  EXPECT_EQ(exists(state()), artefacts);
  // Four scripts or none: a failure after the files were written, such as a refused rule, has to
  // take them away again.
  EXPECT_EQ(entries(scripts()).size(), artefacts ? 4u : 0u);
  EXPECT_TRUE(helper_.allConnectionsEnded());
}

// The failing rows follow the order of the steps, and the flags tell how far an install came. In
// NameOutsideTheRule the user name is checked only when the rule is due, so the files are written
// first, the helper gets no install request and the clean-up removes the files.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Install,
    ::testing::Values(
        InstallCase{"AllStepsDone", [](auto&, auto&, auto&, auto&) {}, true,
                    "Lid Protection installed. Return to Kavrel and arm.", true, true, true},
        InstallCase{"NoAuthorization",
                    [](FakeBlessing& b, auto&, auto&, auto&) { b.createStatus = -60008; }, false,
                    "Could not request administrator access.", false, false, false},
        InstallCase{"AuthorizationWithoutReference",
                    [](FakeBlessing& b, auto&, auto&, auto&) { b.createGivesReference = false; },
                    false, "Could not request administrator access.", false, false, false},
        InstallCase{"BlessingCancelled",
                    [](FakeBlessing& b, auto&, auto&, auto&) {
                      b.blessSucceeds = false;
                      b.blessError =
                          "The operation couldn\u2019t be completed. (CFErrorDomainLaunchd error "
                          "4.)";
                    },
                    false,
                    "The operation couldn\u2019t be completed. (CFErrorDomainLaunchd error 4.)",
                    false, false, true},
        InstallCase{"BlessingFailedWithoutError",
                    [](FakeBlessing& b, auto&, auto&, auto&) { b.blessSucceeds = false; }, false,
                    "Lid Protection could not be installed.", false, false, true},
        InstallCase{"HelperSilentAfterBlessing",
                    [](auto&, FakeHelper& h, auto&, InstallerSettings& s) {
                      h.ping = Answer::never;
                      s.limits.ping = shortLimits.ping;
                    },
                    false, "Lid Protection could not be installed.", false, false, true},
        InstallCase{"HelperMissingAfterBlessing",
                    [](auto&, FakeHelper& h, auto&, auto&) { h.accepts = false; }, false,
                    "Lid Protection could not be installed.", false, false, true},
        InstallCase{"FilesFail",
                    [](auto&, auto&, FakeTools& tools, auto&) { tools.failOn("bootstrap"); }, false,
                    "Lid Protection files could not be installed.", true, false, true},
        InstallCase{"NameOutsideTheRule",
                    [](auto&, auto&, auto&, InstallerSettings& s) { s.userName = "al ice"; }, false,
                    "Lid Protection permissions could not be configured.", true, false, true},
        InstallCase{"RuleRefused",
                    [](auto&, FakeHelper& h, auto&, auto&) { h.install = Answer::fail; }, false,
                    "Lid Protection permissions could not be configured.", true, true, true},
        InstallCase{"RuleNotConfirmed",
                    [](auto&, FakeHelper& h, auto&, InstallerSettings& s) {
                      // The helper has the request but does not answer; an unconfirmed rule counts
                      // as failed although the request arrived.
                      h.install = Answer::never;
                      s.limits.request = shortLimits.request;
                    },
                    false, "Lid Protection permissions could not be configured.", true, true,
                    true}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Engine, APlatformErrorWithoutWordsFallsBackToTheFixedMessage) {
  blessing_.blessSucceeds = false;
  blessing_.blessError = "";
  InstallerSettings s = settings();
  s.blessing = blessing_.blessing();
  EXPECT_EQ(InstallerEngine(s).install().message, "Lid Protection could not be installed.");
}

TEST_F(Engine, InstallingAgainOverAnInstallSucceeds) {
  ASSERT_TRUE(engine().install().succeeded);
  ASSERT_TRUE(engine().install().succeeded);
  EXPECT_EQ(readText(agent()), expectedAgent(watchdog()));
  EXPECT_EQ(tools_.callsOf("osacompile").size(), 8u);
}

// ----- remove

struct RemoveCase {
  const char* name;
  std::optional<std::string> disable;  // the disable script's source; nothing: none there
  Answer helperAnswer;
  bool succeeded;
  std::string message;
  bool helperAsked;
  bool artefactsLeft;
  WaitLimits limits = longLimits;
};

class Remove : public Engine, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(Remove, DisarmsThenRemovesTheRuleThenTheFiles) {
  const RemoveCase& c = GetParam();
  ASSERT_FALSE(engine().installFiles());
  if (c.disable) {
    compile(*c.disable, script("wakelatch-disable.scpt"));
  } else {
    fs::remove(script("wakelatch-disable.scpt"));
  }
  helper_.remove = c.helperAnswer;

  const WakelatchInstaller::Result result = engine(c.limits).remove();
  EXPECT_EQ(result.succeeded, c.succeeded);
  EXPECT_EQ(result.message, c.message);
  // When disarming fails the list has to be empty: the helper is asked to remove the rule only
  // after a successful disarm.
  EXPECT_EQ(helper_.calls(),
            c.helperAsked ? std::vector<std::string>{"remove"} : std::vector<std::string>{});
  // Removal is all or nothing for these three: a step that fails before the files leaves each in
  // place.
  EXPECT_EQ(exists(agent()), c.artefactsLeft);
  EXPECT_EQ(exists(watchdog()), c.artefactsLeft);
  EXPECT_EQ(exists(script("wakelatch-status.scpt")), c.artefactsLeft);
}

const std::string disarms = "on run\n  return \"Lid Protection disabled.\"\nend run\n";

// Each failure keeps what comes after it: a failed or overlong disarm leaves rule and files, a
// refused rule removal leaves the files. HelperSilent shortens only the second limit, the one for
// requests, to 100 ms, so the disable script has ten minutes and cannot be what fails.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Remove,
    ::testing::Values(
        RemoveCase{"AllStepsDone", disarms, Answer::succeed, true,
                   "Lid Protection removed. Normal macOS sleep is restored.", true, false},
        RemoveCase{"NoDisableScript", std::nullopt, Answer::succeed, true,
                   "Lid Protection removed. Normal macOS sleep is restored.", true, false},
        RemoveCase{"DisableFails", "on run\n  do shell script \"exit 1\"\nend run\n",
                   Answer::succeed, false, "Disarm Kavrel first, then remove Lid Protection.",
                   false, true},
        RemoveCase{"DisableOutlastsTheLimit",
                   "on run\n  do shell script \"/bin/sleep 1\"\nend run\n", Answer::succeed, false,
                   "Disarm Kavrel first, then remove Lid Protection.", false, true, shortLimits},
        RemoveCase{"HelperRefusesRemoval", disarms, Answer::fail, false,
                   "Lid Protection permissions could not be removed.", true, true},
        RemoveCase{"HelperSilent", disarms, Answer::never, false,
                   "Lid Protection permissions could not be removed.", true, true,
                   WaitLimits{600s, 100ms, 600s}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(Engine, RemovalWithoutAHelperKeepsEveryArtefact) {
  ASSERT_FALSE(engine().installFiles());
  InstallerSettings s = settings();
  s.systemServiceFolder = folder_.folder("no-services");
  const WakelatchInstaller::Result result = InstallerEngine(s).remove();
  // This message belongs to the second step, so the installed disable script ran and succeeded
  // with nothing armed.
  EXPECT_EQ(result.message, "Lid Protection permissions could not be removed.");
  EXPECT_EQ(entries(scripts()).size(), 4u);
  EXPECT_TRUE(exists(agent()));
  EXPECT_TRUE(exists(watchdog()));
}

}  // namespace
}  // namespace kavrel::installer
