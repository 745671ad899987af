/*
 * Checks the planned requests field by field, without starting a process. alice() and helperJob()
 * supply a plain account and job, which the tests vary to show one rule at a time. ElementsAre
 * compares order as well as content, so the environment checks also hold the sorting by name in
 * place. The last two tests read the machine itself: they need an executable /usr/bin/sh, and a
 * root account that has group 0.
 */
#include "platform/launchd/job_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrel::launchd {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = posix::Stream::Kind;

// The second group, 80, lets a test tell the full group list from the primary gid alone.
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

// The first argument repeats the program because planJob passes the arguments on as they are and
// adds no argv[0] of its own.
JobDescription helperJob() {
  JobDescription description;
  description.label = "com.kavrel.app.helper";
  description.program = "/Library/PrivilegedHelperTools/com.kavrel.app.helper";
  description.arguments = {description.program};
  return description;
}

TEST(JobPlan, ASystemJobRunsAsRootWithAPlainEnvironment) {
  const posix::ProcessRequest plan = planJob(helperJob(), std::nullopt, {});
  EXPECT_EQ(plan.executable, "/Library/PrivilegedHelperTools/com.kavrel.app.helper");
  EXPECT_EQ(plan.arguments, std::vector<std::string>{plan.executable});
  EXPECT_FALSE(plan.identity);
  EXPECT_TRUE(plan.newSession);
  EXPECT_EQ(plan.fileCreationMask, mode_t{022});
  // Its output goes nowhere, its errors to launchd's.
  EXPECT_EQ(plan.standardInput.kind, Kind::null);
  EXPECT_EQ(plan.standardOutput.kind, Kind::null);
  EXPECT_EQ(plan.standardError.kind, Kind::inherited);
  EXPECT_EQ(plan.workingDirectory, "/");
  EXPECT_THAT(plan.fallbackDirectories, ElementsAre("/"));
  // HOME, USER, LOGNAME and SHELL are absent because there is no account to take them from.
  EXPECT_THAT(plan.environment, ElementsAre("PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                            "XPC_SERVICE_NAME=com.kavrel.app.helper"));
  EXPECT_THAT(plan.passedDescriptors, IsEmpty());
  EXPECT_FALSE(plan.listenPidOfChild);
}

TEST(JobPlan, SocketsArePassedByTheActivationConventionOnly) {
  JobDescription description = helperJob();
  // A list cannot hand its job a socket of its own making.
  description.environmentVariables = {{"LISTEN_FDS", "9"}, {"LISTEN_PID", "1"}, {"EXTRA", "x"}};
  // Without sockets the list's LISTEN_FDS and LISTEN_PID are erased, while EXTRA, an ordinary
  // variable, stays.
  const posix::ProcessRequest bare = planJob(description, std::nullopt, {});
  EXPECT_THAT(bare.environment, ElementsAre("EXTRA=x", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                            "XPC_SERVICE_NAME=com.kavrel.app.helper"));
  EXPECT_FALSE(bare.listenPidOfChild);
  // With sockets the same list loses again: LISTEN_FDS becomes 2, the number of sockets, and not
  // 9. The plan keeps the descriptors' present numbers, 7 and 9; they become 3 and 4 when the
  // process is started.
  const posix::ProcessRequest served = planJob(description, std::nullopt, {{"a.b", 7}, {"c", 9}});
  EXPECT_THAT(served.passedDescriptors, ElementsAre(7, 9));
  EXPECT_TRUE(served.listenPidOfChild);
  // LISTEN_FDNAMES sorts before LISTEN_FDS because 'N' comes before 'S'.
  EXPECT_THAT(served.environment, ElementsAre("EXTRA=x", "LISTEN_FDNAMES=a.b:c", "LISTEN_FDS=2",
                                              "LISTEN_PID=", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                              "XPC_SERVICE_NAME=com.kavrel.app.helper"));
}

TEST(JobPlan, AGuiJobRunsAsItsUserWithTheLoginVariablesAndItsOwnPaths) {
  JobDescription description = helperJob();
  description.workingDirectory = "/Users/alice/work";
  description.standardOutPath = "/tmp/out";
  // HOME is also a login variable, so this entry competes with alice's /Users/alice.
  description.environmentVariables = {{"HOME", "/elsewhere"}};
  description.standardErrorPath = "/tmp/err";
  const posix::ProcessRequest plan = planJob(description, alice(), {});
  // ASSERT rather than EXPECT, since the next lines dereference the identity.
  ASSERT_TRUE(plan.identity);
  EXPECT_EQ(plan.identity->uid, 501u);
  EXPECT_EQ(plan.identity->gid, 20u);
  EXPECT_THAT(plan.identity->groups, ElementsAre(20u, 80u));
  EXPECT_EQ(plan.workingDirectory, "/Users/alice/work");
  // A job does not fall back to its user's home, as the session does.
  EXPECT_THAT(plan.fallbackDirectories, ElementsAre("/"));
  EXPECT_EQ(plan.standardOutput.kind, Kind::appended);
  EXPECT_EQ(plan.standardOutput.text, "/tmp/out");
  EXPECT_EQ(plan.standardError.kind, Kind::appended);
  EXPECT_EQ(plan.standardError.text, "/tmp/err");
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
  // The inherited entries cover each case: TERM has no rival and is kept, HOME and PATH are
  // replaced, and "odd" is dropped for want of an '='.
  const posix::ProcessRequest plan = planSession(
      session, "/usr/bin/id", alice(), {"TERM=xterm", "HOME=/root", "PATH=/opt/bin", "odd"});
  EXPECT_EQ(plan.executable, "/usr/bin/id");
  EXPECT_THAT(plan.arguments, ElementsAre("id", "-u"));
  ASSERT_TRUE(plan.identity);
  EXPECT_EQ(plan.identity->uid, 501u);
  // planSession does not set newSession, so this also depends on the request's default being
  // false.
  EXPECT_FALSE(plan.newSession);
  EXPECT_EQ(plan.fileCreationMask, mode_t{022});
  for (const posix::Stream* stream :
       {&plan.standardInput, &plan.standardOutput, &plan.standardError}) {
    EXPECT_EQ(stream->kind, Kind::inherited);
  }
  EXPECT_EQ(plan.workingDirectory, "/src");
  EXPECT_THAT(plan.fallbackDirectories, ElementsAre("/Users/alice", "/"));
  EXPECT_THAT(plan.passedDescriptors, IsEmpty());
  EXPECT_THAT(plan.environment, ElementsAre("HOME=/Users/alice", "LOGNAME=alice",
                                            "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "SHELL=/bin/zsh",
                                            "TERM=xterm", "USER=alice"));
}

TEST(JobPlan, ABareCommandIsFoundInTheJobsPath) {
  // The jobs' PATH lists /usr/bin before /bin, so this is the result even where /bin/sh exists
  // too.
  EXPECT_EQ(findProgram("sh"), "/usr/bin/sh");
  // A slash skips the search, and whether the file exists is not looked at, as /no/such shows.
  EXPECT_EQ(findProgram("./sh"), "./sh");
  EXPECT_EQ(findProgram("/no/such"), "/no/such");
  // Tried in all four folders of the PATH, then handed back bare, so that starting it reports the
  // name the user typed.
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
