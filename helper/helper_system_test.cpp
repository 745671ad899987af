// The real helper, signed, bootstrapped into the sandbox's system domain as the blessing
// tool would leave it, and reached through its Mach service by separate client processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/user_name_cases.h"
#include "helper/files.h"
#include "helper/sudoers_rule.h"
#include "platform/posix/accounts.h"
#include "platform/posix/io.h"
#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::helper {
namespace {

using posix::randomUuidText;
using sandbox::testing::asUser;
using sandbox::testing::entriesOf;
using sandbox::testing::readText;
using sandbox::testing::run;
using sandbox::testing::sleepJournal;
using sandbox::testing::waitUntil;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr auto patience = std::chrono::seconds(20);

// Where the sandbox installs the helper and the test clients (see sandbox/manifest).
const std::string staged = "/usr/local/libexec/kavrel/";
const std::string client = staged + "kavrel_helper_test_client";
const std::string unauthorizedClient = staged + "kavrel_helper_test_client_unauthorized";
const std::string sudoersPath = "/private/etc/sudoers.d/kavrel_wakelatch";
const std::string sleepRecord = "/private/var/db/com.kavrel.app.helper/sleep-disabled";
const std::string invalidReply = "false: The Wakelatch installation request is invalid.\n";

sandbox::testing::CommandResult shell(const std::string& script, const std::string& user = "root") {
  return run({"/bin/sh", "-c", script}, asUser(user));
}

// What pmset reports: whether the machine may not sleep.
bool sleepDisabled() {
  return run({"/usr/bin/pmset", "-g"}).out.find("SleepDisabled\t\t1") != std::string::npos;
}

// The helper's process as launchd reports it, if it runs.
std::optional<pid_t> helperPid() {
  const auto printed = run({"/bin/launchctl", "print", "system/com.kavrel.app.helper"});
  const size_t at = printed.out.find("\tpid = ");
  if (printed.status != 0 || at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(printed.out.substr(at + 7)));
}

bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// An account as an administrator would add one: name, user id, group staff, no password.
void addAccount(const std::string& name, uid_t uid) {
  std::ofstream("/etc/passwd", std::ios::app)
      << name << ":x:" << uid << ":20::/var/empty:/bin/sh\n";
  // sudo's account check needs an entry in the shadow file.
  std::ofstream("/etc/shadow", std::ios::app) << name << ":*:19000:0:99999:7:::\n";
}

// Whether `user` may run the command as root through sudo without a password.
bool maySudo(const std::string& user, const std::vector<std::string>& command) {
  std::vector<std::string> argv{"/usr/bin/sudo", "-n"};
  argv.insert(argv.end(), command.begin(), command.end());
  return run(argv, asUser(user)).status == 0;
}

class HelperSystem : public ::testing::Test {
 protected:
  void SetUp() override { servicemanagement::testing::blessHelper(); }

  static sandbox::testing::CommandResult request(const std::vector<std::string>& arguments,
                                                 const std::string& user = "root",
                                                 const std::string& program = client) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, asUser(user));
  }

  // launchd starts a job again no sooner than 10 s after its last start, which may outlast
  // one client's wait: ask until the restarted helper answers.
  static bool pingAfterRestart() {
    return waitUntil([] { return request({"ping"}).out == "KavrelHelper 1.0\n"; }, 2 * patience);
  }
};

TEST_F(HelperSystem, AnswersSignedClientsAndRefusesOthers) {
  EXPECT_EQ(request({"ping"}).out, "KavrelHelper 1.0\n");
  EXPECT_EQ(request({"ping"}, "alice").out, "KavrelHelper 1.0\n");
  const auto refused = request({"ping"}, "root", unauthorizedClient);
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.out, StartsWith("error: "));
  const auto refusedLock = request({"lock", "on"}, "root", unauthorizedClient);
  EXPECT_EQ(refusedLock.status, 2);
  EXPECT_TRUE(sleepJournal().empty());
}

TEST_F(HelperSystem, GivesSleepBackOnceWhenALockHoldingClientIsKilled) {
  // Each request is a connection of its own: a client that locks and then quits gives
  // sleep back as it goes.
  ASSERT_EQ(request({"lock", "on"}).out, "true\n");
  ASSERT_TRUE(waitUntil([] { return sleepJournal().size() == 2; }, patience));
  EXPECT_EQ(sleepJournal(), (std::vector<std::string>{"1", "0"}));

  // The holding client runs in the background; its first line says the lock is on.
  const std::string output = "/tmp/holding-client";
  const auto started = shell("'" + client + "' hold > " + output + " 2>&1 & echo $!");
  ASSERT_EQ(started.status, 0);
  const pid_t holder = std::stoi(started.out);
  ASSERT_TRUE(waitUntil([&] { return readText(output) == "true\n"; }, patience))
      << readText(output);
  EXPECT_EQ(sleepJournal(), (std::vector<std::string>{"1", "0", "1"}));
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return sleepJournal().size() == 4; }, patience));
  EXPECT_EQ(sleepJournal(), (std::vector<std::string>{"1", "0", "1", "0"}));
  // Still exactly one release once the helper has served another client.
  EXPECT_EQ(request({"ping"}).out, "KavrelHelper 1.0\n");
  EXPECT_EQ(sleepJournal().size(), 4u);
}

TEST_F(HelperSystem, InstallsAndRemovesTheRuleForAlice) {
  // Nobody may grant the right to someone else.
  EXPECT_EQ(request({"install", "alice"}).out,
            "false: The Wakelatch installation request is invalid.\n");
  EXPECT_EQ(request({"install", "root"}, "alice").out,
            "false: The Wakelatch installation request is invalid.\n");

  ASSERT_EQ(request({"install", "alice"}, "alice").out, "true\n");
  EXPECT_EQ(readText(sudoersPath), sudoersRuleText("alice"));
  struct stat status {};
  ASSERT_EQ(lstat(sudoersPath.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0440u);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_gid, 0u);
  EXPECT_THAT(entriesOf("/private/tmp"), IsEmpty());
  EXPECT_EQ(run({"/usr/sbin/visudo", "-c"}).status, 0);

  const auto allowed = shell("/usr/bin/sudo -n /usr/bin/pmset -a disablesleep 1", "alice");
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(sleepJournal(), std::vector<std::string>{"1"});
  const auto otherCommand = shell("/usr/bin/sudo -n /usr/bin/pmset -g", "alice");
  EXPECT_NE(otherCommand.status, 0);
  EXPECT_THAT(otherCommand.err, HasSubstr("password is required"));

  // Nobody but alice and root may take her rule away.
  EXPECT_EQ(request({"remove"}, "bob").out, invalidReply);
  EXPECT_EQ(readText(sudoersPath), sudoersRuleText("alice"));
  EXPECT_EQ(shell("/usr/bin/sudo -n /usr/bin/pmset -a disablesleep 0", "alice").status, 0);

  EXPECT_EQ(request({"remove"}, "alice").out, "true\n");
  EXPECT_NE(access(sudoersPath.c_str(), F_OK), 0);
  EXPECT_NE(shell("/usr/bin/sudo -n /usr/bin/pmset -a disablesleep 0", "alice").status, 0);
  EXPECT_EQ(request({"remove"}, "alice").out, "true\n");

  ASSERT_EQ(request({"install", "alice"}, "alice").out, "true\n");
  EXPECT_EQ(request({"remove"}).out, "true\n");
  EXPECT_NE(access(sudoersPath.c_str(), F_OK), 0);
}

using kavrel::testing::UserNameCase;
using kavrel::testing::Written;

// Names that the account database of the sandbox cannot hold: a passwd line that begins
// with "-" is an exclusion of the compat syntax, not an account.
bool isAccountTheSandboxCannotHold(const std::string& name) {
  return name.starts_with("-");
}

TEST_F(HelperSystem, RuleForEveryNameOfTheTableLetsThatUserAloneRunTheTwoCommands) {
  const std::string ordinary = "bob";
  // An alias that a bare DEVS would name: the ordinary user.
  sandbox::testing::writeText("/private/etc/sudoers.d/aliases", "User_Alias DEVS = bob\n", 0440);
  const std::vector<std::string> lockOn{"/usr/bin/pmset", "-a", "disablesleep", "1"};
  const std::vector<std::string> lockOff{"/usr/bin/pmset", "-a", "disablesleep", "0"};
  uid_t uid = 7000;
  for (const UserNameCase& c : kavrel::testing::userNameCases()) {
    SCOPED_TRACE(c.what);
    // A name that passwd cannot hold (or argv cannot carry) is asked for by alice, whose
    // account it is not: refused all the same.
    const bool holdable =
        !c.name.empty() && c.name.find_first_of(std::string(":\n\0", 3)) == std::string::npos;
    if (holdable && !posix::accountForName(c.name)) addAccount(c.name, ++uid);
    // What a request cannot carry is left to the unit tests.
    if (c.name.find('\0') != std::string::npos || !kavrel::testing::isWellFormedUtf8(c.name)) {
      continue;
    }
    if (c.written == Written::refused || isAccountTheSandboxCannotHold(c.name)) {
      const bool own = holdable && posix::accountForName(c.name).has_value();
      EXPECT_EQ(request({"install", c.name}, own ? c.name : "alice").out, invalidReply);
      EXPECT_FALSE(exists(sudoersPath));
      EXPECT_THAT(entriesOf("/private/tmp"), IsEmpty());
      continue;
    }
    ASSERT_TRUE(posix::accountForName(c.name));
    ASSERT_EQ(request({"install", c.name}, c.name).out, "true\n");
    const std::string user = c.written == Written::quoted ? "\"" + c.name + "\"" : c.name;
    EXPECT_EQ(readText(sudoersPath),
              user +
                  " ALL=(root) NOPASSWD: /usr/bin/pmset -a disablesleep 0, /usr/bin/pmset "
                  "-a disablesleep 1");
    EXPECT_EQ(run({"/usr/sbin/visudo", "-c"}).status, 0);
    EXPECT_TRUE(maySudo(c.name, lockOn));
    EXPECT_TRUE(maySudo(c.name, lockOff));
    EXPECT_FALSE(maySudo(c.name, {"/usr/bin/pmset", "-g"}));
    EXPECT_FALSE(maySudo(c.name, {"-u", ordinary, "/usr/bin/pmset", "-a", "disablesleep", "1"}));
    for (const std::string& other : {ordinary, std::string("alice")}) {
      if (other != c.name) {
        EXPECT_FALSE(maySudo(other, lockOn)) << other;
      }
    }
    EXPECT_EQ(request({"remove"}, c.name).out, "true\n");
  }
}

TEST_F(HelperSystem, KilledHelperGivesSleepBackWhenItIsNextStarted) {
  // The holding client runs in the background; its first line says the lock is on.
  const std::string output = "/tmp/holding-client";
  const auto started = shell("'" + client + "' hold > " + output + " 2>&1 & echo $!");
  ASSERT_EQ(started.status, 0);
  ASSERT_TRUE(waitUntil([&] { return readText(output) == "true\n"; }, patience))
      << readText(output);
  EXPECT_TRUE(sleepDisabled());
  EXPECT_TRUE(exists(sleepRecord));
  const std::optional<pid_t> helper = helperPid();
  ASSERT_TRUE(helper.has_value());
  ASSERT_EQ(kill(*helper, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return helperPid() != helper; }, patience));
  // Nobody gives sleep back until the helper runs again: the record outlives it.
  EXPECT_TRUE(sleepDisabled());
  EXPECT_TRUE(exists(sleepRecord));
  EXPECT_EQ(sleepJournal(), std::vector<std::string>{"1"});

  // The next connection starts it, and it gives sleep back before it answers.
  ASSERT_TRUE(pingAfterRestart());
  EXPECT_FALSE(sleepDisabled());
  EXPECT_FALSE(exists(sleepRecord));
  EXPECT_EQ(sleepJournal(), (std::vector<std::string>{"1", "0"}));
  const auto holder = std::stoi(started.out);
  EXPECT_EQ(kill(holder, SIGKILL), 0);
}

// launchd stops the helper with SIGTERM (bootout, or a blessing replacing it): it gives
// back the sleep a client holds before it goes, since no next start may come.
TEST_F(HelperSystem, BootedOutHelperGivesBackTheSleepAClientHolds) {
  const std::string output = "/tmp/holding-client";
  const auto started = shell("'" + client + "' hold > " + output + " 2>&1 & echo $!");
  ASSERT_EQ(started.status, 0);
  ASSERT_TRUE(waitUntil([&] { return readText(output) == "true\n"; }, patience))
      << readText(output);
  ASSERT_TRUE(sleepDisabled());
  ASSERT_TRUE(exists(sleepRecord));

  const auto bootout = run({"/bin/launchctl", "bootout", "system/com.kavrel.app.helper"});
  ASSERT_EQ(bootout.status, 0) << bootout.err;
  EXPECT_FALSE(helperPid().has_value());
  EXPECT_FALSE(sleepDisabled());
  EXPECT_FALSE(exists(sleepRecord));
  EXPECT_EQ(sleepJournal(), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(kill(std::stoi(started.out), SIGKILL), 0);
}

TEST_F(HelperSystem, FreshHelperLeavesASleepDisableItDidNotMake) {
  // As the scripts do, through sudo: not the helper's to undo.
  ASSERT_EQ(run({"/usr/bin/pmset", "-a", "disablesleep", "1"}).status, 0);
  EXPECT_EQ(request({"ping"}).out, "KavrelHelper 1.0\n");
  const std::optional<pid_t> helper = helperPid();
  ASSERT_TRUE(helper.has_value());
  ASSERT_EQ(kill(*helper, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return helperPid() != helper; }, patience));
  ASSERT_TRUE(pingAfterRestart());
  EXPECT_TRUE(sleepDisabled());
  EXPECT_EQ(sleepJournal(), std::vector<std::string>{"1"});
  EXPECT_FALSE(exists(sleepRecord));
}

TEST_F(HelperSystem, StartRemovesWhatKilledInstallsLeftAndNothingElse) {
  ASSERT_EQ(request({"install", "alice"}, "alice").out, "true\n");
  const std::optional<pid_t> helper = helperPid();
  ASSERT_TRUE(helper.has_value());
  ASSERT_EQ(kill(*helper, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return helperPid() != helper; }, patience));
  // What installs killed between writing and moving leave, and what is not the helper's.
  const std::string stale = "/private/tmp/com.kavrel.wakelatch." + randomUuidText();
  const std::string staleAuxiliary =
      "/private/tmp/.com.kavrel.wakelatch." + randomUuidText() + "." + randomUuidText();
  const std::string staleInDropIns = "/private/etc/sudoers.d/.kavrel_wakelatch." + randomUuidText();
  const std::string alicesFile = "/private/tmp/com.kavrel.wakelatch." + randomUuidText();
  const std::string link = "/private/tmp/com.kavrel.wakelatch." + randomUuidText();
  for (const std::string& path : {stale, staleAuxiliary, staleInDropIns}) {
    sandbox::testing::writeText(path, sudoersRuleText("alice"), 0440);
  }
  sandbox::testing::writeText(alicesFile, "alice's", 0600, 501, 20);
  ASSERT_EQ(symlink("/private/etc/sudoers.d/kavrel_wakelatch", link.c_str()), 0);

  ASSERT_TRUE(pingAfterRestart());
  for (const std::string& path : {stale, staleAuxiliary, staleInDropIns}) {
    EXPECT_FALSE(exists(path)) << path;
  }
  EXPECT_EQ(readText(alicesFile), "alice's");
  EXPECT_TRUE(exists(link));
  EXPECT_EQ(readText(sudoersPath), sudoersRuleText("alice"));
}

// Tool runs that hang, from several users, more of them than the runtime has threads: none
// holds a runtime thread, so another user's ping and lock-on are answered while they hang,
// and each ends by a limit: the tool is killed after toolRunLimit and its client told, or
// the client stops waiting after its own limit.
TEST_F(HelperSystem, HangingToolRunsOfSeveralUsersLeaveAnotherUserAnsweredAndEndByTheirLimits) {
  // pmset hangs when asked to allow sleep while the marker is there, recording its pid.
  const std::string real = "/usr/libexec/kavrel-test/pmset";
  const std::string marker = "/private/var/db/pmset-hangs";
  const std::string hung = "/private/var/db/pmset-hung";
  ASSERT_EQ(run({"/bin/mkdir", "-p", "/usr/libexec/kavrel-test"}).status, 0);
  ASSERT_EQ(run({"/bin/cp", "-p", "/usr/bin/pmset", real}).status, 0);
  sandbox::testing::writeText("/usr/bin/pmset",
                              "#!/bin/sh\n"
                              "if [ \"$*\" = '-a disablesleep 0' ] && [ -e " +
                                  marker + " ]; then\n  echo $$ >> " + hung +
                                  "\n  exec /bin/sleep 3600\nfi\nexec " + real + " \"$@\"\n",
                              0755);
  sandbox::testing::writeText(marker, "");
  const auto hungRuns = [&] {
    std::vector<pid_t> pids;
    std::istringstream lines(readText(hung));
    for (std::string line; std::getline(lines, line);) pids.push_back(std::stoi(line));
    return pids;
  };
  const auto hangs = [](pid_t pid) {
    return readText("/proc/" + std::to_string(pid) + "/cmdline").find("3600") != std::string::npos;
  };
  const auto stillRunning = [&](const std::vector<pid_t>& pids) {
    return static_cast<std::size_t>(std::count_if(pids.begin(), pids.end(), hangs));
  };
  // Each run and how long it has run, or that it has ended: what a failure needs to be read.
  const auto describe = [&](const std::vector<pid_t>& pids) {
    const double now = std::stod(readText("/proc/uptime"));
    std::string text;
    for (const pid_t pid : pids) {
      const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
      std::istringstream fields(stat.substr(std::min(stat.size(), stat.rfind(')') + 2)));
      // After the command's name: the state (field 3) on to the start time (field 22).
      std::string field;
      for (int i = 3; i <= 22; ++i) fields >> field;
      text += " " + std::to_string(pid) +
              (!hangs(pid) || field.empty()
                   ? std::string(" ended")
                   : " " + std::to_string(now - std::stod(field) / sysconf(_SC_CLK_TCK)) + " s");
    }
    return text;
  };

  addAccount("carol", 503);
  addAccount("dave", 504);
  const std::vector<std::string> users{"root", "bob", "carol", "dave"};
  // Runtime threads: about one a core (at least four).
  const std::size_t threads = std::max(4u, std::thread::hardware_concurrency());
  const std::size_t perUser = threads / users.size() + 2;
  std::vector<std::string> outputs;
  // One shell a user starts all of that user's clients, so that the first runs have not
  // reached their limit before the last have begun.
  for (const std::string& user : users) {
    std::string script;
    for (std::size_t i = 0; i < perUser; ++i) {
      outputs.push_back("/tmp/hanging-" + user + "-" + std::to_string(i));
      script += "'" + client + "' lock off > " + outputs.back() + " 2>&1 &\n";
    }
    ASSERT_EQ(shell(script, user).status, 0);
  }
  ASSERT_GT(outputs.size(), threads);
  // Each user has two runs in flight, all of them hanging.
  ASSERT_TRUE(waitUntil([&] { return stillRunning(hungRuns()) == 2 * users.size(); }, patience))
      << describe(hungRuns());

  std::vector<pid_t> inFlight = hungRuns();
  std::erase_if(inFlight, [&](pid_t pid) { return !hangs(pid); });
  const std::string before = describe(inFlight);
  EXPECT_EQ(request({"ping"}, "alice").out, "KavrelHelper 1.0\n");
  EXPECT_EQ(request({"lock", "on"}, "alice").out, "true\n");
  EXPECT_TRUE(sleepDisabled());
  // Answered while those runs still hang, not after the first of them was ended.
  EXPECT_EQ(stillRunning(inFlight), inFlight.size())
      << "before:" << before << "\nafter:" << describe(inFlight);

  // Every hanging client ends: told of the failure, or given up after its own wait.
  for (const std::string& output : outputs) {
    SCOPED_TRACE(output);
    ASSERT_TRUE(waitUntil([&] { return !readText(output).empty(); }, 3 * patience));
    EXPECT_THAT(readText(output), ::testing::AnyOf(StartsWith("false"), StartsWith("error: ")));
  }
  // And so does every run that hung, including the give-back of alice's lock once her
  // client went, which asked pmset to allow sleep too.
  ASSERT_TRUE(waitUntil([&] { return stillRunning(hungRuns()) == 0; }, 4 * patience));
  EXPECT_GT(hungRuns().size(), inFlight.size());
  EXPECT_THAT(sandbox::testing::logged("subsystem == \"com.kavrel.app.helper\""),
              HasSubstr("killed: still running after"));
  EXPECT_EQ(request({"ping"}, "alice").out, "KavrelHelper 1.0\n");
}

}  // namespace
}  // namespace kavrel::helper
