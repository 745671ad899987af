/*
 * Drives the limiter with invented times and small limits, so that each bucket level can be worked
 * out by hand and no test has to wait. Most tests go through `admitted`, which makes a number of
 * tries at one instant and counts those that pass; what fails is then looked for in the reports
 * from `due`. Times within a test only go forward, as on the steady clock the limiter expects.
 */
#include "platform/oslog/rate_limiter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kavrel::oslog {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// These outlive every Sender, which holds references to them and not copies.
const std::string process = "/usr/bin/flood";
const std::string subsystem = "com.kavrel.test";
const std::string category = "rate";

// The default uid is root's, which leaves the user bucket out of the test.
RateLimiter::Sender sender(pid_t pid, uid_t uid = 0) {
  return {pid, uid, process, subsystem, category};
}

RateLimits small() {
  RateLimits l;
  l.processBurst = 10;
  l.processPerSecond = 5;
  // More than one process burst but less than two, so a user's second process runs into it.
  l.userBurst = 15;
  l.userPerSecond = 5;
  l.reportInterval = seconds(10);
  return l;
}

int admitted(RateLimiter& limiter, const RateLimiter::Sender& s, int tries,
             std::chrono::nanoseconds now) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += limiter.admit(s, now) ? 1 : 0;
  return n;
}

TEST(RateLimiter, AProcessGetsItsBurstThenItsRate) {
  RateLimiter limiter(small());
  EXPECT_EQ(admitted(limiter, sender(1), 100, seconds(0)), 10);
  EXPECT_EQ(admitted(limiter, sender(1), 100, seconds(2)), 10);    // 2 s at 5 a second
  EXPECT_EQ(admitted(limiter, sender(1), 100, seconds(100)), 10);  // never more than the burst
  // Another process is not held back by the first.
  EXPECT_EQ(admitted(limiter, sender(2), 5, seconds(100)), 5);
}

TEST(RateLimiter, OneReportPerIntervalWithEverythingDropped) {
  RateLimiter limiter(small());
  admitted(limiter, sender(1), 110, seconds(0));  // 100 dropped
  limiter.addDropped(sender(1), 7, seconds(1));   // and 7 the sender could not send
  // The interval runs from the first drop at 0 s; the 7 added at 1 s did not restart it.
  EXPECT_TRUE(limiter.due(seconds(9)).empty());
  auto reports = limiter.due(seconds(10));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].count, 107u);
  EXPECT_EQ(reports[0].pid, 1);
  EXPECT_EQ(reports[0].process, process);
  EXPECT_EQ(reports[0].subsystem, subsystem);
  EXPECT_TRUE(limiter.due(seconds(30)).empty());  // reported once
  // The bucket is full again by now, so 10 pass and 90 are dropped, owed from 30 s on.
  admitted(limiter, sender(1), 100, seconds(30));
  EXPECT_TRUE(limiter.due(seconds(31)).empty());
  ASSERT_EQ(limiter.due(seconds(31), true).size(), 1u);  // all owed, as when logd stops
}

TEST(RateLimiter, AUsersProcessesShareABucketButRootsDoNot) {
  RateLimiter limiter(small());
  int user = 0;
  int root = 0;
  for (pid_t pid = 10; pid < 20; ++pid) {
    user += admitted(limiter, sender(pid, 501), 10, seconds(0));
    root += admitted(limiter, sender(pid + 100, 0), 10, seconds(0));
  }
  // The first process takes 10, the second the remaining 5, and the other eight get nothing.
  EXPECT_EQ(user, 15);
  EXPECT_EQ(root, 100);
  EXPECT_EQ(admitted(limiter, sender(30, 502), 5, seconds(0)), 5);  // another user
}

TEST(DropReport, CountsInWords) {
  for (const auto& [count, text] : std::vector<std::pair<std::uint64_t, std::string>>{
           {1, "1 message dropped"}, {2, "2 messages dropped"}, {100, "100 messages dropped"}}) {
    DropReport report;
    report.count = count;
    EXPECT_EQ(report.text(), text);
  }
}

TEST(RateLimiter, RemembersABoundedNumberOfSenders) {
  RateLimits limits = small();
  limits.senders = 64;
  RateLimiter limiter(limits);
  // One message each is within the burst, so none of these owes a report and each can be
  // forgotten: at 64 entries the 32 quietest go.
  for (pid_t pid = 1; pid < 10'000; ++pid) limiter.admit(sender(pid), milliseconds(pid));
  // A flood from one process after all those is still held to its rate.
  EXPECT_EQ(admitted(limiter, sender(99'999), 100, seconds(20)), 10);
  // Only the flooding process dropped anything, and 20 s have passed since.
  ASSERT_EQ(limiter.due(seconds(40)).size(), 1u);
}

}  // namespace
}  // namespace kavrel::oslog
