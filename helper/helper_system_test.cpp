// The real helper, signed, bootstrapped into the sandbox's system domain as the blessing
// tool would leave it, and reached through its Mach service by separate client processes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "helper/sudoers_rule.h"
#include "platform/servicemanagement/testing.h"
#include "sandbox/testing/system_test.h"

namespace kavrel::helper {
namespace {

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

sandbox::testing::CommandResult shell(const std::string& script, const std::string& user = "root") {
  return run({"/bin/sh", "-c", script}, asUser(user));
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

  EXPECT_EQ(request({"remove"}, "alice").out, "true\n");
  EXPECT_NE(access(sudoersPath.c_str(), F_OK), 0);
  EXPECT_NE(shell("/usr/bin/sudo -n /usr/bin/pmset -a disablesleep 0", "alice").status, 0);
  EXPECT_EQ(request({"remove"}, "alice").out, "true\n");
}

}  // namespace
}  // namespace kavrel::helper
