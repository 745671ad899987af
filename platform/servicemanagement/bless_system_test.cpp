// SMJobBless in the sandbox, as alice (and bob, who is no administrator), through the signed
// KavrelBlessTest.app: sudo asks a test askpass in place of the password prompt.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "platform/codesign/signing.h"
#include "platform/codesign/testing.h"
#include "platform/posix/proc_status.h"
#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::servicemanagement {
namespace {

namespace sandbox = kavrel::sandbox::testing;
namespace cs = kavrel::codesign;
using testing::Answer;
using testing::answerPrompts;
using testing::blessFrom;
using testing::promptsShown;
using testing::testApp;

// These constants are built from one another and need this order: within a file, namespace-scope
// objects are initialised from top to bottom.
const std::string label = "com.kavrel.app.helper";
const std::string bundleHelper = "/Contents/Library/LaunchServices/" + label;
const std::string installedHelper = "/Library/PrivilegedHelperTools/" + label;
const std::string installedJob = "/Library/LaunchDaemons/" + label + ".plist";
const std::string pingClient = "/usr/local/libexec/kavrel/kavrel_helper_test_client";
// Compared whole with what promptsShown returns, so a change to the prompt's wording fails the
// tests that check it.
const std::string prompt = "Kavrel Bless Test is trying to install a new helper tool.";

// The whole line the test app is expected to print for a refusal, with the code in it twice and a
// typographic apostrophe, since the tests compare the output exactly.
std::string errorLine(long code) {
  return "CFErrorDomainLaunchd " + std::to_string(code) +
         " The operation couldn\u2019t be completed. (CFErrorDomainLaunchd error " +
         std::to_string(code) + ".)\n";
}

// The pid launchd reports for the helper's job; empty while it runs none.
std::string helperPid() {
  const sandbox::CommandResult printed =
      sandbox::run({"/bin/launchctl", "print", "system/" + label});
  const std::size_t at = printed.out.find("\tpid = ");
  if (at == std::string::npos) return {};
  // The marker, a tab followed by "pid = ", is 7 characters long; the pid runs from there to the
  // end of the line.
  const std::size_t start = at + 7;
  return printed.out.substr(start, printed.out.find('\n', start) - start);
}

// Asks as alice and not as root, so a true answer also shows that an ordinary user can reach the
// helper.
bool answersPing() {
  return sandbox::run({pingClient, "ping"}, sandbox::asUser("alice")).out == "KavrelHelper 1.0\n";
}

// A snapshot of what a blessing installs. The pid takes part in the comparison, so two equal
// snapshots also mean that the helper was not restarted in between.
struct Installed {
  std::string helper;
  std::string job;
  std::string pid;
  bool operator==(const Installed&) const = default;
};

Installed installed() {
  Installed state{sandbox::readText(installedHelper), sandbox::readText(installedJob), {}};
  // The job may still be starting, so this polls for up to 5 seconds, and the lambda stores the
  // pid it finds. If none appears the pid stays empty, which callers check for where they need a
  // running helper.
  sandbox::waitUntil([&] { return !(state.pid = helperPid()).empty(); }, std::chrono::seconds(5));
  return state;
}

void expectOwnedByRoot(const std::string& path, mode_t mode) {
  struct stat status {};
  // lstat does not follow links, so a symbolic link in the file's place fails the regular-file
  // check below.
  ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
  EXPECT_TRUE(S_ISREG(status.st_mode)) << path;
  EXPECT_EQ(status.st_uid, 0u) << path;
  EXPECT_EQ(status.st_gid, 0u) << path;
  // The mask takes in the setuid, setgid and sticky bits as well, so none of them may be set
  // beyond `mode`.
  EXPECT_EQ(status.st_mode & 07777, mode) << path;
}

// Every name under /Library: nothing the blessing leaves behind may start with a dot.
void expectNoTemporaryFiles(const std::string& folder = "/Library") {
  DIR* directory = ::opendir(folder.c_str());
  ASSERT_NE(directory, nullptr) << folder;
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    EXPECT_NE(name.front(), '.') << folder << "/" << name;
    // Subfolders are gathered first and entered after closedir, so one directory stream is open at
    // a time however deep the tree is. A symbolic link is not DT_DIR and is not followed.
    if (entry->d_type == DT_DIR) folders.emplace_back(folder + "/").append(name);
  }
  ::closedir(directory);
  for (const std::string& inner : folders) expectNoTemporaryFiles(inner);
}

// A copy of the test app, installed beside it, to be changed by a test.
std::string copyOfTestApp(const std::string& name) {
  // Tests change the copy, so testApp itself stays as it was for the blessings that use it.
  std::string copy = "/Applications/" + name + ".app";
  EXPECT_EQ(sandbox::run({"/bin/cp", "-R", testApp, copy}).status, 0);
  return copy;
}

// Signs `path` anew, replacing its signature.
void resign(const std::string& path, const cs::testing::IdentityFiles& identity,
            const std::string& identifier) {
  // A failed ASSERT leaves this function but not the calling test, which goes on with a bundle
  // that was not signed anew.
  cs::SigningIdentity signer;
  ASSERT_EQ(cs::SigningIdentity::load(identity.key, identity.chain, signer), cs::Status::success);
  ASSERT_EQ(cs::signFile(path, signer, {identifier, true}), cs::Status::success);
}

// The identity that the tests use when a changed helper should still be accepted.
const cs::testing::IdentityFiles buildIdentity{KAVREL_IDENTITY_DIR "/team.key",
                                               KAVREL_IDENTITY_DIR "/team.pem"};

// The base of all the tests here. identities() and the members are public because the prepare
// functions of the refusals, which are plain lambdas, reach them through a Bless&.
class Bless : public ::testing::Test {
 protected:
  // Each test starts with the right password being given; a test that wants another answer changes
  // it later.
  void SetUp() override { answerPrompts(Answer::password); }

 public:
  // Identities of the build's team and of another, under a second root the sandbox trusts
  // as a platform anchor too, so that only the requirements can tell them apart.
  const cs::testing::TestIdentities& identities() {
    // Made on first use, since few tests need them. The anchor's path is empty until then, which
    // also keeps the root from being appended twice by one test.
    if (identities_.anchor.empty()) {
      EXPECT_TRUE(cs::testing::makeTestIdentities(folder_.path(),
                                                  std::string(build::teamIdentifier), identities_));
      const std::string anchors = "/System/Library/Security/RootCertificates.pem";
      // Appends to the existing roots instead of replacing them, because the build's own
      // signatures must still verify.
      sandbox::writeText(anchors,
                         sandbox::readText(anchors) + sandbox::readText(identities_.anchor));
    }
    return identities_;
  }

  cs::testing::TemporaryFolder folder_;
  cs::testing::TestIdentities identities_;
};

TEST_F(Bless, TheRightPasswordInstallsTheHelperAndItsJob) {
  const sandbox::CommandResult blessed = blessFrom(testApp);
  EXPECT_EQ(blessed.status, 0) << blessed.out << blessed.err;
  EXPECT_EQ(blessed.out, "blessed\n");
  // Exactly one prompt: the password was accepted the first time and not asked for again.
  EXPECT_EQ(promptsShown(), std::vector<std::string>{prompt});

  // 0544 lets everyone read the helper and its owner run it, with no write bit even for root; the
  // job's list is 0644.
  expectOwnedByRoot(installedHelper, 0544);
  expectOwnedByRoot(installedJob, 0644);
  // Compares the contents, so the installed helper has to be the bundle's file byte for byte.
  EXPECT_EQ(sandbox::readText(installedHelper), sandbox::readText(testApp + bundleHelper));
  const std::string job = sandbox::readText(installedJob);
  EXPECT_NE(job.find("\t<key>Label</key>\n\t<string>com.kavrel.app.helper</string>\n"),
            std::string::npos);
  EXPECT_NE(job.find("\t<key>Program</key>\n\t<string>" + installedHelper + "</string>\n"),
            std::string::npos);
  EXPECT_FALSE(installed().pid.empty());
  EXPECT_TRUE(answersPing());
  expectNoTemporaryFiles();
}

// Replaces a running helper with one of different contents. The pid shows that the process was
// restarted, and the file shows which version is in place.
TEST_F(Bless, BlessingAgainReplacesTheRunningHelper) {
  ASSERT_EQ(blessFrom(testApp).out, "blessed\n");
  const Installed before = installed();
  ASSERT_FALSE(before.pid.empty());

  const std::string newer = copyOfTestApp("Newer");
  // Without a changed byte the old and new helpers would be identical and the comparison below
  // could not tell them apart. The change breaks the signature, so the helper has to be signed
  // again afterwards.
  ASSERT_TRUE(cs::testing::flipByteOf(newer + bundleHelper, "GCC: ("));
  resign(newer + bundleHelper, buildIdentity, label);
  const sandbox::CommandResult blessed = blessFrom(newer);
  ASSERT_EQ(blessed.out, "blessed\n") << blessed.err;

  const Installed after = installed();
  // A different pid alone could also mean that no helper runs, so the next check asks for one that
  // is not empty.
  EXPECT_NE(after.pid, before.pid);
  EXPECT_FALSE(after.pid.empty());
  EXPECT_NE(after.helper, before.helper);
  EXPECT_EQ(after.helper, sandbox::readText(newer + bundleHelper));
  expectOwnedByRoot(installedHelper, 0544);
  EXPECT_TRUE(answersPing());
  expectNoTemporaryFiles();
}

// The app's environment reaches neither sudo nor the prompt: sudo asks the platform's
// prompt (sudo.conf's askpass), which starts with the display and locale alone.
TEST_F(Bless, TheCallersEnvironmentChoosesNoPromptAndReachesNone) {
  const std::string fakePrompt = "/Users/alice/fake-prompt";
  // The script prints the right password, so the blessing would succeed even if sudo ran it. What
  // gives it away is the file it touches.
  sandbox::writeText(fakePrompt,
                     "#!/bin/sh\ntouch /Users/alice/fake-prompt-ran\nprintf '%s\\n' '" +
                         sandbox::userPassword() + "'\n",
                     0755, 501, 20);
  const sandbox::CommandResult blessed =
      blessFrom(testApp, "alice",
                {"SUDO_ASKPASS=" + fakePrompt, "QT_PLUGIN_PATH=/Users/alice/plugins",
                 "QT_STYLE_OVERRIDE=logger", "LD_PRELOAD=/Users/alice/no-such-library.so",
                 "DISPLAY=:3", "LANG=de_DE.UTF-8", "LC_ALL=/Users/alice/locale"});
  EXPECT_EQ(blessed.out, "blessed\n") << blessed.err;
  // The usual prompt was shown once, so the password came from there and not from the caller's
  // script.
  EXPECT_EQ(promptsShown(), std::vector<std::string>{prompt});
  // touch leaves an empty file, which reads like a missing one, so access has to confirm that it
  // does not exist.
  EXPECT_TRUE(sandbox::readText("/Users/alice/fake-prompt-ran").empty() &&
              ::access("/Users/alice/fake-prompt-ran", F_OK) != 0)
      << "the caller's askpass ran";
  const std::string environment = testing::environmentOfLastPrompt();
  // LC_ALL is looked for with its equals sign, and its value separately, so the value would be
  // noticed under another name too.
  for (const char* absent : {"SUDO_ASKPASS", "QT_PLUGIN_PATH", "QT_STYLE_OVERRIDE", "LD_PRELOAD",
                             "LC_ALL=", "/Users/alice/locale"}) {
    EXPECT_EQ(environment.find(absent), std::string::npos) << absent << " in\n" << environment;
  }
  // The display and language must get through, which also shows that the recorded environment is
  // not simply empty.
  EXPECT_NE(environment.find("DISPLAY=:3\n"), std::string::npos) << environment;
  EXPECT_NE(environment.find("LANG=de_DE.UTF-8\n"), std::string::npos) << environment;
}

// Three ways of starting the tool without a proper app behind it; each must end in a verdict and
// install nothing.
TEST_F(Bless, TheToolJudgesWhoeverRanSudo) {
  const std::vector<std::string> tool = {"/usr/bin/sudo", "-A", "--", "/usr/libexec/blesshelper",
                                         label};
  // alice's shell is no app: nothing to find the helper in.
  const sandbox::CommandResult fromShell = sandbox::run(
      {"/bin/sh", "-c", "/usr/bin/sudo -A -- /usr/libexec/blesshelper " + label + "; exit $?"},
      sandbox::asUser("alice"));
  // The exit after sudo keeps the shell alive as sudo's parent; a shell may otherwise replace
  // itself with its last command. It also passes on the tool's status, here 108 for verdict 8.
  EXPECT_EQ(fromShell.out, "blesshelper verdict 8\n") << fromShell.err;
  EXPECT_EQ(fromShell.status, 108);
  // sudo run as alice by a process of root's: the caller is not the user sudo asked about.
  const sandbox::CommandResult fromRoot = sandbox::run(tool, sandbox::asUser("alice"));
  EXPECT_EQ(fromRoot.out, "blesshelper verdict 2\n");
  EXPECT_NE(fromRoot.err.find("does not run as the user sudo authenticated"), std::string::npos)
      << fromRoot.err;
  // Without sudo, even as root.
  const sandbox::CommandResult direct = sandbox::run({"/usr/libexec/blesshelper", label});
  EXPECT_EQ(direct.out, "blesshelper verdict 2\n");
  EXPECT_NE(direct.err.find("not started through sudo"), std::string::npos) << direct.err;
  // Nothing is blessed earlier in this test, so both folders must still be empty.
  EXPECT_TRUE(sandbox::entriesOf("/Library/PrivilegedHelperTools").empty());
  EXPECT_TRUE(sandbox::entriesOf("/Library/LaunchDaemons").empty());
}

// A blessing refused after an earlier one succeeded: the earlier helper stays, running.
struct Refusal {
  const char* name;
  // Runs after the first, successful blessing, so it can change the answers or build an altered
  // bundle without disturbing that one.
  std::function<std::string(Bless&)> prepare;  // returns the bundle to bless from
  const char* user;
  // The code expected in the error line: 4 in the cases where sudo does not authorise the user, 3
  // where the password was right but the signatures or requirements do not fit.
  long code;
  std::size_t prompts;  // how often the password was asked for
};

// Without this GoogleTest would print the struct's raw bytes as the parameter in its messages.
void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << refusal.name;
}

class Refused : public Bless, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, AndNothingChanges) {
  ASSERT_EQ(blessFrom(testApp).out, "blessed\n");
  const Installed before = installed();
  ASSERT_FALSE(before.pid.empty());
  // Forgets the prompt of the first blessing, so the count below covers the refused one alone.
  testing::forgetPrompts();

  const std::string bundle = GetParam().prepare(*this);
  const sandbox::CommandResult refused = blessFrom(bundle, GetParam().user);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, errorLine(GetParam().code)) << refused.err;
  EXPECT_EQ(promptsShown().size(), GetParam().prompts);

  // Equal files and an equal pid: the earlier helper was neither replaced nor restarted.
  EXPECT_EQ(installed(), before);
  expectOwnedByRoot(installedHelper, 0544);
  expectOwnedByRoot(installedJob, 0644);
  EXPECT_TRUE(answersPing());
  expectNoTemporaryFiles();
}

INSTANTIATE_TEST_SUITE_P(
    Bless, Refused,
    ::testing::Values(Refusal{"WrongPassword",
                              [](Bless&) {
                                // sudo asks again after a wrong password and gives up after three
                                // tries, hence three prompts, while cancelling ends it after one.
                                answerPrompts(Answer::wrongPassword);
                                return testApp;
                              },
                              "alice", 4, 3},
                      Refusal{"Cancel",
                              [](Bless&) {
                                answerPrompts(Answer::cancel);
                                return testApp;
                              },
                              "alice", 4, 1},
                      Refusal{"NotAnAdministrator", [](Bless&) { return testApp; }, "bob", 4, 1},
                      Refusal{"HelperOfAnotherTeam",
                              [](Bless& test) {
                                std::string bundle = copyOfTestApp("OtherTeam");
                                // Identifier and anchor are both acceptable here, so the team is
                                // what must lead to the refusal.
                                resign(bundle + bundleHelper, test.identities().otherTeam, label);
                                return bundle;
                              },
                              "alice", 3, 1},
                      Refusal{"HelperWhoseSignatureIsBroken",
                              [](Bless&) {
                                std::string bundle = copyOfTestApp("Broken");
                                // The same change as in the replacement test, but without signing
                                // again, so the signature no longer matches the contents.
                                EXPECT_TRUE(
                                    cs::testing::flipByteOf(bundle + bundleHelper, "GCC: ("));
                                return bundle;
                              },
                              "alice", 3, 1},
                      Refusal{"AppTheHelperDoesNotAdmit",
                              [](Bless& test) {
                                std::string bundle = copyOfTestApp("Unknown");
                                // Signed for the right team under an identifier that the helper
                                // does not admit: here the app is at fault and the helper is
                                // unchanged.
                                resign(bundle + "/Contents/MacOS/bless_test_app",
                                       test.identities().team, "com.tamsel.unknown");
                                return bundle;
                              },
                              "alice", 3, 1},
                      Refusal{"AppWhoseListDoesNotAdmitTheHelper",
                              [](Bless&) {
                                std::string bundle = copyOfTestApp("OtherHelper");
                                const std::string list = bundle + "/Contents/Info.plist";
                                std::string text = sandbox::readText(list);
                                const std::string admitted = "identifier \"com.kavrel.app.helper\"";
                                // The text must contain the admitted identifier: if find returned
                                // npos, replace would throw and the test would fail instead of
                                // blessing an unchanged bundle.
                                text.replace(text.find(admitted), admitted.size(),
                                             "identifier \"com.kavrel.other.helper\"");
                                sandbox::writeText(list, text);
                                return bundle;
                              },
                              "alice", 3, 1}),
    [](const ::testing::TestParamInfo<Refusal>& refusal) {
      // GoogleTest allows only letters, digits and underscores in such names, and they must be
      // unique within the suite.
      return std::string(refusal.param.name);
    });

// A blessing interrupted at a step of its install: the tool is stopped there (the test's
// stepping tool in the place of the real one), the signal sent, the tool let go.
struct Interruption {
  // Matched against the names the stepping tool writes to bless-steps, so the two must agree
  // exactly.
  const char* step;
  int signal;
  bool toTheTool;  // else to sudo, which relays it
};

void PrintTo(const Interruption& interruption, std::ostream* out) {
  *out << interruption.step << " " << interruption.signal;
}

const std::string testFolder = "/usr/local/libexec/kavrel-test/";

// The pid of a process running `executable`.
std::optional<pid_t> processRunning(const std::string& executable) {
  // Compares the exe link of each numbered folder in /proc. Links that cannot be read are passed
  // over, and if several processes match, the last one listed is returned.
  DIR* proc = ::opendir("/proc");
  std::optional<pid_t> found;
  while (const dirent* entry = ::readdir(proc)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::array<char, 4096> target{};
    // readlink adds no terminating zero, so the string is built from the returned length; -1 means
    // failure and is skipped.
    const ssize_t length =
        ::readlink(("/proc/" + name + "/exe").c_str(), target.data(), target.size() - 1);
    if (length > 0 && std::string(target.data(), static_cast<std::size_t>(length)) == executable) {
      found = std::stoi(name);
    }
  }
  ::closedir(proc);
  return found;
}

// Whether `signal` waits, blocked, for process `pid`.
bool signalPending(pid_t pid, int signal) {
  const std::optional<posix::ProcStatus> status = posix::ProcStatus::of(pid);
  if (!status) return false;
  // SigPnd covers the thread and ShdPnd the whole process; a signal sent with kill shows up in the
  // second.
  for (const char* key : {"SigPnd", "ShdPnd"}) {
    const std::optional<std::string_view> mask = status->field(key);
    // The masks are hexadecimal, with signal n at bit n - 1: SIGTERM, 15, is bit 14, or 4000.
    if (mask && ((std::stoull(std::string(*mask), nullptr, 16) >> (signal - 1)) & 1) != 0) {
      return true;
    }
  }
  return false;
}

class Interrupted : public Bless, public ::testing::WithParamInterface<Interruption> {};

// Starts from an installed helper, stops a second blessing at the given step, signals it and lets
// it go on. Then it checks what is left and blesses once more with the real tool.
TEST_P(Interrupted, LeavesTheOldOrTheNewHelperAnsweringAndTheNextBlessingNoTemporary) {
  ASSERT_EQ(blessFrom(testApp).out, "blessed\n");
  const Installed before = installed();
  const std::string newer = copyOfTestApp("Newer");
  ASSERT_TRUE(cs::testing::flipByteOf(newer + bundleHelper, "GCC: ("));
  resign(newer + bundleHelper, buildIdentity, label);

  // The real tool is put aside before the stepping one overwrites it, because the end of the test
  // copies it back.
  ASSERT_EQ(
      sandbox::run({"/bin/cp", "/usr/libexec/blesshelper", testFolder + "blesshelper"}).status, 0);
  ASSERT_EQ(
      sandbox::run({"/bin/cp", testFolder + "blesshelper_stepping", "/usr/libexec/blesshelper"})
          .status,
      0);
  // Must be written before the blessing starts, so that the tool finds the step at which to stop.
  sandbox::writeText(testFolder + "bless-stop-at", std::string(GetParam().step) + "\n");
  // blessFrom returns only when the blessing has ended, and the tool is going to wait in the
  // middle of it, so it runs on another thread.
  std::future<sandbox::CommandResult> blessing =
      std::async(std::launch::async, [&] { return blessFrom(newer); });
  // The signal must not go out before the step is reached, or it would test another moment of the
  // install. On a timeout the steps so far are printed.
  ASSERT_TRUE(sandbox::waitUntil(
      [&] {
        return sandbox::readText(testFolder + "bless-steps").find(GetParam().step) !=
               std::string::npos;
      },
      std::chrono::seconds(30)))
      << sandbox::readText(testFolder + "bless-steps");
  const std::optional<pid_t> target =
      processRunning(GetParam().toTheTool ? "/usr/libexec/blesshelper" : "/usr/bin/sudo");
  ASSERT_TRUE(target.has_value());
  ASSERT_EQ(::kill(*target, GetParam().signal), 0);
  if (!GetParam().toTheTool) {
    // sudo relays the signal on its own time: the tool, which blocks signals while it
    // installs, holds it before it is let go on, or a blessing that completes first wins.
    const std::optional<pid_t> tool = processRunning("/usr/libexec/blesshelper");
    ASSERT_TRUE(tool.has_value());
    ASSERT_TRUE(sandbox::waitUntil(
        [&] { return signalPending(*tool, GetParam().signal) || ::kill(*tool, 0) != 0; },
        std::chrono::seconds(30)));
  }
  // Creating this file lets the tool go on, now with the signal pending, unless it was killed.
  sandbox::writeText(testFolder + "bless-go", "");
  const sandbox::CommandResult interrupted = blessing.get();
  EXPECT_NE(interrupted.out, "blessed\n") << "the signal took no effect";

  if (GetParam().toTheTool) {
    // Killed, it could clear nothing up.
    if (std::string_view(GetParam().step) == "temporariesWritten") {
      // A finished folder would hold the helper alone. Any other number of entries shows that the
      // kill did leave something, so the last check of the test has something to prove.
      EXPECT_NE(sandbox::entriesOf("/Library/PrivilegedHelperTools").size(), 1u);
    }
  } else {
    // The old helper or the new one, loaded and answering.
    const Installed after = installed();
    EXPECT_FALSE(after.pid.empty());
    // Either version will do, since the signal may take effect before or after the point where the
    // new one stays. A mixture of the two would match neither.
    EXPECT_TRUE(after.helper == before.helper ||
                after.helper == sandbox::readText(newer + bundleHelper));
    EXPECT_TRUE(answersPing());
    expectNoTemporaryFiles();
  }

  // The next blessing, by the real tool, leaves no temporary, whatever a kill left.
  ASSERT_EQ(
      sandbox::run({"/bin/cp", testFolder + "blesshelper", "/usr/libexec/blesshelper"}).status, 0);
  // Blesses the same newer app again with the real tool, which must cope with whatever state the
  // interruption left.
  const sandbox::CommandResult again = blessFrom(newer);
  ASSERT_EQ(again.out, "blessed\n") << again.err;
  EXPECT_TRUE(answersPing());
  expectNoTemporaryFiles();
}

INSTANTIATE_TEST_SUITE_P(
    Bless, Interrupted,
    ::testing::Values(Interruption{"temporariesWritten", SIGTERM, false},
                      Interruption{"earlierKept", SIGINT, false},
                      Interruption{"helperRenamed", SIGTERM, false},
                      Interruption{"jobRenamed", SIGHUP, false},
                      Interruption{"bootedOut", SIGTERM, false},
                      Interruption{"bootstrapped", SIGTERM, false},
                      // A kill cannot be held: the next blessing clears what it left.
                      Interruption{"temporariesWritten", SIGKILL, true},
                      Interruption{"bootedOut", SIGKILL, true}),
    [](const ::testing::TestParamInfo<Interruption>& interruption) {
      // temporariesWritten and bootedOut each occur twice, so the step alone would give duplicate
      // names. SIGTERM at the first gives "temporariesWrittenSignal15", the kill
      // "temporariesWrittenKilledTool".
      return std::string(interruption.param.step) +
             (interruption.param.toTheTool ? "KilledTool"
                                           : "Signal" + std::to_string(interruption.param.signal));
    });

}  // namespace
}  // namespace kavrel::servicemanagement
