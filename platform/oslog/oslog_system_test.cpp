/*
 * Drives an installed system from outside: messages go in through `logger` or the sender program,
 * and come back through `log show` or `log stream`, whose output is compared. Delivery is
 * asynchronous, so a test polls with waitUntil until its message appears and only then checks the
 * details. The tests that record messages each use a subsystem of their own, so one test's records
 * cannot satisfy another's predicate.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "sandbox/testing/system_test.h"

namespace kavrel::oslog {
namespace {

using sandbox::testing::asUser;
using sandbox::testing::CommandResult;
using sandbox::testing::run;
using sandbox::testing::waitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = std::chrono::minutes(2);
const std::string kSender = "/usr/local/libexec/kavrel/oslog_test_sender";

CommandResult shell(const std::string& script, const sandbox::testing::RunOptions& options = {}) {
  return run({"/bin/sh", "-c", script}, options);
}

CommandResult show(const std::string& predicate, const std::string& style = "compact",
                   const std::string& user = "root") {
  return run({"/usr/bin/log", "show", "--info", "--predicate", predicate, "--style", style},
             asUser(user));
}

// Looks only at the output, so a `log show` that fails counts as "not there yet" and is tried
// again by the waitUntil around it.
bool shows(const std::string& predicate, const std::string& text) {
  return show(predicate).out.find(text) != std::string::npos;
}

// logd's pid, as launchd reports it; 0 while it is not running.
int logdPid() {
  // The 7 skips "\tpid = " itself: from "\tpid = 412\n" the rest starts at "412", and stoi stops
  // at the newline.
  const CommandResult printed = run({"/bin/launchctl", "print", "system/com.kavrel.platform.logd"});
  const std::size_t at = printed.out.find("\tpid = ");
  return at == std::string::npos ? 0 : std::stoi(printed.out.substr(at + 7));
}

// Both conditions are needed: a pid alone can be seen before the socket is made, and a socket path
// can outlive the killed process that bound it.
bool logdListening() {
  struct stat status {};
  return logdPid() != 0 && ::stat("/private/var/run/logd.socket", &status) == 0;
}

// Waits before each test, because one of them kills logd and the next must not start while it is
// down.
class Logd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(waitUntil(logdListening, kLong)); }
};

TEST_F(Logd, LoggerLinesAreRecordedWithTheSendersRealIdentity) {
  const CommandResult logger =
      run({"/usr/bin/logger", "-t", "com.kavrel.test", "hello from alice"}, asUser("alice"));
  ASSERT_EQ(logger.status, 0) << logger.err;
  const std::string predicate = "subsystem == \"com.kavrel.test\"";
  ASSERT_TRUE(waitUntil([&] { return shows(predicate, "hello from alice"); }, kLong));
  const CommandResult json = show(predicate, "ndjson");
  EXPECT_THAT(json.out, HasSubstr("\"userID\":501"));
  EXPECT_THAT(json.out, HasSubstr("\"processImagePath\":\"/usr/bin/logger\""));
  EXPECT_THAT(json.out, HasSubstr("\"eventMessage\":\"hello from alice\""));
  // alice is an administrator and may read the log; bob may not.
  EXPECT_THAT(show(predicate, "compact", "alice").out, HasSubstr("logger["));
  const CommandResult bob = show(predicate, "compact", "bob");
  EXPECT_EQ(bob.status, 1);
  EXPECT_THAT(bob.err, HasSubstr("Could not open the log store"));
}

TEST_F(Logd, ASenderCannotClaimAnotherPidOrUser) {
  const CommandResult claimed =
      run({kSender, "--claim", "1:0", "--text", "claimed", "--subsystem", "com.kavrel.claim"},
          asUser("alice"));
  EXPECT_EQ(claimed.out, "claim refused: Operation not permitted\n");
  const std::string predicate = "subsystem == \"com.kavrel.claim\"";
  // "honest" is not on the command line above; the sender supplies it. Waiting for it keeps the
  // Not checks below from passing merely because nothing has arrived.
  ASSERT_TRUE(waitUntil([&] { return shows(predicate, "honest"); }, kLong));
  const std::string json = show(predicate, "ndjson").out;
  EXPECT_THAT(json, Not(HasSubstr("claimed")));
  EXPECT_THAT(json, HasSubstr("\"userID\":501"));
  // The comma ends the number, so that a pid such as 1234 is not taken for 1.
  EXPECT_THAT(json, Not(HasSubstr("\"processID\":1,")));
  EXPECT_THAT(json, HasSubstr("\"processImagePath\":\"" + kSender + "\""));
}

TEST_F(Logd, KilledLogdIsStartedAgainLosesNothingItWroteAndNeverHoldsSendersUp) {
  const std::string predicate = "subsystem == \"com.kavrel.restart\"";
  ASSERT_EQ(run({kSender, "--subsystem", "com.kavrel.restart", "--text", "before"}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return shows(predicate, "before 0"); }, kLong));
  // Kept to tell the restarted logd from this one; SIGKILL gives it no chance to save anything on
  // the way out.
  const int first = logdPid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // While logd is gone (launchd waits out its throttle before starting it again), a sender
  // sending far more than any socket holds still runs to its end.
  const CommandResult flood = run(
      {kSender, "--subsystem", "com.kavrel.restart", "--count", "100000", "--text", "meanwhile"});
  EXPECT_EQ(flood.status, 0);
  ASSERT_TRUE(waitUntil([&] { return logdListening() && logdPid() != first; }, kLong));
  ASSERT_EQ(run({kSender, "--subsystem", "com.kavrel.restart", "--text", "after"}).status, 0);
  ASSERT_TRUE(waitUntil([&] { return shows(predicate, "after 0"); }, kLong));
  EXPECT_THAT(show(predicate).out, HasSubstr("before 0"));
}

// The stream runs in the background and shows only what arrives once it is attached, so the loop
// sends again until grep finds a line, at most 300 times. `wait` lets the killed stream end before
// its file is read.
TEST_F(Logd, StreamShowsWhatComesAsItComesAndDebugOnlyWhenAsked) {
  // The stream runs for a while; lines are sent until one of them has been seen.
  const CommandResult streamed = shell(
      "/usr/bin/log stream --debug --style compact --timeout 30s "
      "--predicate 'subsystem == \"com.kavrel.stream\"' > /tmp/stream.txt & stream=$!; "
      "for i in $(seq 1 300); do "
      "  " +
          kSender +
          " --subsystem com.kavrel.stream --type debug --text 'live' >/dev/null; "
          "  grep -q live /tmp/stream.txt && break; sleep 0.1; "
          "done; kill $stream; wait; cat /tmp/stream.txt",
      asUser("alice"));
  EXPECT_THAT(streamed.out,
              HasSubstr("Filtering the log data using \"subsystem == \"com.kavrel.stream\"\""));
  EXPECT_THAT(streamed.out, HasSubstr(" Db oslog_test_sender["));
  EXPECT_THAT(streamed.out, HasSubstr("[com.kavrel.stream:sender] live 0"));
  // Debug messages are not kept.
  EXPECT_THAT(show("subsystem == \"com.kavrel.stream\"").out, Not(HasSubstr("live")));
  const CommandResult bob = run({"/usr/bin/log", "stream"}, asUser("bob"));
  EXPECT_EQ(bob.status, 64);
  EXPECT_EQ(bob.err, "log: Must be admin to run 'stream' command\n");
}

// In `subsystem === "x"` the tokenizer takes "==" at 11 and 12, which leaves "=" at 13 where a
// value must stand.
TEST_F(Logd, ABadPredicateIsAClearError) {
  const CommandResult bad = run({"/usr/bin/log", "show", "--predicate", "subsystem === \"x\""});
  EXPECT_EQ(bad.status, 64);
  EXPECT_EQ(bad.err, "log: Invalid predicate: expected a value after \"==\" at character 13\n");
  EXPECT_EQ(bad.out, "");
}

}  // namespace
}  // namespace kavrel::oslog
