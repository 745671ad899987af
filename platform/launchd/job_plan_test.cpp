#include "platform/launchd/job_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrel::launchd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

Account alice() {
  Account account;
  account.uid = 501;
  account.gid = 20;
  account.name = "alice";
  account.home = "/Users/alice";
  account.shell = "/bin/zsh";
  account.groups = {20, 80};
  return account;
}

JobDescription helperJob() {
  JobDescription description;
  description.label = "com.kavrel.app.helper";
  description.program = "/Library/PrivilegedHelperTools/com.kavrel.app.helper";
  description.arguments = {description.program};
  return description;
}

TEST(JobPlan, ASystemJobRunsAsRootWithAPlainEnvironment) {
  const SpawnPlan plan = planJob(helperJob(), "system/com.kavrel.app.helper", std::nullopt, {});
  EXPECT_EQ(plan.program, "/Library/PrivilegedHelperTools/com.kavrel.app.helper");
  EXPECT_EQ(plan.arguments, std::vector<std::string>{plan.program});
  EXPECT_FALSE(plan.credentials);
  EXPECT_TRUE(plan.newSession);
  EXPECT_TRUE(plan.nullStdio);
  EXPECT_EQ(plan.directory, "/");
  EXPECT_EQ(plan.label, "system/com.kavrel.app.helper");
  EXPECT_THAT(plan.environment, ElementsAre("PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                            "XPC_SERVICE_NAME=com.kavrel.app.helper"));
  EXPECT_THAT(plan.socketFds, IsEmpty());
}

TEST(JobPlan, SocketsArePassedByTheActivationConventionOnly) {
  JobDescription description = helperJob();
  // A list cannot hand its job a socket of its own making.
  description.environmentVariables = {{"LISTEN_FDS", "9"}, {"LISTEN_PID", "1"}, {"EXTRA", "x"}};
  const SpawnPlan bare = planJob(description, "system/x", std::nullopt, {});
  EXPECT_THAT(bare.environment, ElementsAre("EXTRA=x", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                            "XPC_SERVICE_NAME=com.kavrel.app.helper"));
  const SpawnPlan served = planJob(description, "system/x", std::nullopt, {{"a.b", 7}, {"c", 9}});
  EXPECT_THAT(served.socketFds, ElementsAre(7, 9));
  EXPECT_THAT(served.environment, ElementsAre("EXTRA=x", "LISTEN_FDNAMES=a.b:c", "LISTEN_FDS=2",
                                              "LISTEN_PID=", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                              "XPC_SERVICE_NAME=com.kavrel.app.helper"));
}

TEST(JobPlan, AGuiJobRunsAsItsUserWithTheLoginVariablesAndItsOwnPaths) {
  JobDescription description = helperJob();
  description.workingDirectory = "/Users/alice/work";
  description.standardOutPath = "/tmp/out";
  description.environmentVariables = {{"HOME", "/elsewhere"}};
  const SpawnPlan plan = planJob(description, "gui/501/x", alice(), {});
  ASSERT_TRUE(plan.credentials);
  EXPECT_EQ(plan.credentials->uid, 501u);
  EXPECT_THAT(plan.credentials->groups, ElementsAre(20u, 80u));
  EXPECT_EQ(plan.directory, "/Users/alice/work");
  EXPECT_EQ(plan.standardOutPath, "/tmp/out");
  EXPECT_FALSE(plan.standardErrorPath);
  // The list's own variables come last and win.
  EXPECT_THAT(
      plan.environment,
      ElementsAre("HOME=/elsewhere", "LOGNAME=alice", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                  "SHELL=/bin/zsh", "USER=alice", "XPC_SERVICE_NAME=com.kavrel.app.helper"));
}

TEST(JobPlan, TheSessionKeepsLaunchdsEnvironmentUnderTheUsersLoginVariables) {
  Session session;
  session.arguments = {"id", "-u"};
  session.user = "alice";
  session.directory = "/src";
  const SpawnPlan plan = planSession(session, "/usr/bin/id", alice(),
                                     {"TERM=xterm", "HOME=/root", "PATH=/opt/bin", "odd"});
  EXPECT_EQ(plan.program, "/usr/bin/id");
  EXPECT_THAT(plan.arguments, ElementsAre("id", "-u"));
  EXPECT_FALSE(plan.newSession);
  EXPECT_FALSE(plan.nullStdio);
  EXPECT_EQ(plan.directory, "/src");
  EXPECT_EQ(plan.fallbackDirectory, "/Users/alice");
  EXPECT_EQ(plan.label, "session");
  EXPECT_THAT(plan.environment, ElementsAre("HOME=/Users/alice", "LOGNAME=alice",
                                            "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "SHELL=/bin/zsh",
                                            "TERM=xterm", "USER=alice"));
}

TEST(JobPlan, ABareCommandIsFoundInTheJobsPath) {
  EXPECT_EQ(findProgram("sh"), "/usr/bin/sh");
  EXPECT_EQ(findProgram("./sh"), "./sh");
  EXPECT_EQ(findProgram("/no/such"), "/no/such");
  EXPECT_EQ(findProgram("no-such-command-kavrel"), "no-such-command-kavrel");
  EXPECT_EQ(findProgram(""), "");
}

TEST(JobPlan, AccountsComeWithTheirGroups) {
  const std::optional<Account> root = accountForName("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_THAT(root->groups, ::testing::Contains(0u));
  EXPECT_EQ(accountForUid(0)->name, "root");
  EXPECT_FALSE(accountForName("no-such-user-kavrel"));
}

}  // namespace
}  // namespace kavrel::launchd
