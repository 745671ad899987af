/*
 * Compares the text of describeJob and describeDomain with what launchctl's readers would see,
 * down to tabs and blank lines. The views are filled in by hand, so no process has to run or die;
 * exitedWith and killedBy make the wait statuses. One job is compared in full, which pins the
 * layout, and the next test looks only for the fragments that differ for an agent that has ended.
 */
#include "platform/launchd/job_format.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace kavrel::launchd {
namespace {

// Wait statuses as waitpid(2) reports them.
constexpr int exitedWith(int code) {
  // The exit code sits in the second byte, and a zero low byte marks a normal exit: code 3 is 768.
  return code << 8;
}
constexpr int killedBy(int signal) {
  // The low seven bits hold the signal, so SIGTERM is simply 15; the core-dump bit stays clear.
  return signal;
}

// The base that the tests vary. machServices does not show in the output, since describeJob takes
// the endpoints from the view.
JobDescription helper() {
  JobDescription description;
  description.label = "com.kavrel.app.helper";
  description.program = "/Library/PrivilegedHelperTools/com.kavrel.app.helper";
  description.arguments = {description.program, "--serve"};
  description.runAtLoad = true;
  description.machServices = {"com.kavrel.app.helper"};
  description.processType = "Interactive";
  return description;
}

TEST(JobFormat, ARunningSystemJobWithItsEndpoint) {
  // Kept in a local because the view stores only its address.
  const JobDescription description = helper();
  JobView view;
  view.description = &description;
  view.path = "/Library/LaunchDaemons/com.kavrel.app.helper.plist";
  view.pid = 42;
  view.runs = 1;
  view.endpoints = {{"com.kavrel.app.helper", "/var/run/launchd/system/com.kavrel.app.helper"}};
  // The view's domain is left at its default, which prints as system, and with no userName there
  // is no username line. The exit timeout of 5 is JobDescription's default.
  EXPECT_EQ(describeJob(view),
            "system/com.kavrel.app.helper = {\n"
            "\tactive count = 1\n"
            "\tpath = /Library/LaunchDaemons/com.kavrel.app.helper.plist\n"
            "\ttype = LaunchDaemon\n"
            "\tstate = running\n\n"
            "\tprogram = /Library/PrivilegedHelperTools/com.kavrel.app.helper\n"
            "\targuments = {\n"
            "\t\t/Library/PrivilegedHelperTools/com.kavrel.app.helper\n"
            "\t\t--serve\n"
            "\t}\n\n"
            "\tdomain = system\n"
            "\truns = 1\n"
            "\tpid = 42\n"
            "\texit timeout = 5\n"
            "\tlast exit code = (never exited)\n"
            "\n\tendpoints = {\n"
            "\t\t\"com.kavrel.app.helper\" = {\n"
            "\t\t\tpath = /var/run/launchd/system/com.kavrel.app.helper\n"
            "\t\t\tactive = 1\n"
            "\t\t}\n"
            "\t}\n"
            "\n\tproperties = runatload | process type = Interactive\n"
            "}\n");
}

TEST(JobFormat, AnAgentThatEndedSaysHowAndWhatComesNext) {
  JobDescription description = helper();
  description.runAtLoad = false;
  description.keepAlive = true;
  // Leaves keepalive as the only property, so the line must come out without a separator.
  description.processType.reset();
  JobView view;
  view.description = &description;
  view.domain = {Domain::Kind::gui, 501};
  view.userName = std::string("alice");  // a literal here trips GCC 12 under -fsanitize
  view.runs = 2;
  struct Case {
    std::optional<int> status;
    bool scheduled;
    std::string state, last;
  };
  for (const Case& test :
       {Case{exitedWith(3), true, "spawn scheduled", "\tlast exit code = 3\n"},
        Case{killedBy(SIGKILL), false, "not running", "\tlast terminating signal = Killed\n"}}) {
    view.lastStatus = test.status;
    view.spawnScheduled = test.scheduled;
    const std::string text = describeJob(view);
    // Fragments that span several lines check the order of the lines as well as their content.
    EXPECT_NE(text.find("gui/501/com.kavrel.app.helper = {\n\tactive count = 0\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\ttype = LaunchAgent\n\tstate = " + test.state + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\tusername = alice\n\tdomain = gui/501\n\truns = 2\n\texit timeout"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(test.last), std::string::npos) << text;
    // A stopped job has no pid line at all, rather than one showing 0.
    EXPECT_EQ(text.find("\tpid = "), std::string::npos) << text;
    // With no endpoints, the properties are the last block before the closing brace.
    EXPECT_NE(text.find("\n\tproperties = keepalive\n}\n"), std::string::npos) << text;
  }
}

TEST(JobFormat, ADomainListsItsJobsWithPidAndLastStatus) {
  const JobDescription running = helper();
  JobDescription stopped = helper();
  stopped.label = "com.kavrel.other";
  JobView first;
  first.description = &running;
  first.pid = 42;
  JobView second;
  second.description = &stopped;
  second.lastStatus = killedBy(SIGTERM);
  // The pid is right-aligned in 8 columns and the status in 6. Unlike describeJob, the list does
  // print 0 for a job that is not running.
  EXPECT_EQ(describeDomain(Domain{}, {first, second}),
            "system = {\n\ttype = system\n\n\tservices = {\n"
            "\t\t      42      - \tcom.kavrel.app.helper\n"
            "\t\t       0    -15 \tcom.kavrel.other\n"
            "\t}\n}\n");
  // A domain without jobs still gets its services block, just empty.
  EXPECT_EQ(describeDomain({Domain::Kind::gui, 501}, {}),
            "gui/501 = {\n\ttype = gui\n\n\tservices = {\n\t}\n}\n");
  EXPECT_EQ(domainDescription(Domain{}), "system");
  EXPECT_EQ(domainDescription({Domain::Kind::gui, 501}), "user gui: 501");
}

}  // namespace
}  // namespace kavrel::launchd
