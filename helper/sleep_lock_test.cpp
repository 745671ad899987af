#include "helper/sleep_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/fake_pmset.h"

namespace kavrel::helper {
namespace {

using testing::FakePmset;

enum class Step { on, off, failingOn, failingOff, release };

struct LockCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> journal;  // the values pmset was run with, in order
};

TEST(SleepLock, FollowsTheStateTable) {
  const std::vector<LockCase> cases{
      {"on, then end: one release", {Step::on, Step::release}, {"1", "0"}},
      {"on, off, then end: nothing at the end", {Step::on, Step::off, Step::release}, {"1", "0"}},
      {"never locked, then end", {Step::release}, {}},
      {"off without on runs pmset", {Step::off, Step::release}, {"0"}},
      {"failed on does not own", {Step::failingOn, Step::release}, {"1"}},
      {"failed on keeps an earlier ownership",
       {Step::on, Step::failingOn, Step::release},
       {"1", "1", "0"}},
      {"failed off keeps ownership", {Step::on, Step::failingOff, Step::release}, {"1", "0", "0"}},
      {"repeated on runs pmset each time", {Step::on, Step::on, Step::release}, {"1", "1", "0"}},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePmset pmset;
    SleepLock lock(pmset.path());
    for (const Step step : c.steps) {
      pmset.setFailing(step == Step::failingOn || step == Step::failingOff);
      if (step == Step::release) {
        lock.releaseIfOwned();
        continue;
      }
      const bool enabled = step == Step::on || step == Step::failingOn;
      const CommandResult result = lock.setEnabled(enabled);
      if (pmset.failing()) {
        EXPECT_EQ(result.succeeded, false);
        EXPECT_EQ(result.message, "pmset: cannot change disablesleep");
      } else {
        EXPECT_EQ(result.succeeded, true);
        EXPECT_EQ(result.message, std::nullopt);
      }
    }
    EXPECT_EQ(pmset.journal(), c.journal);
  }
}

TEST(SleepLock, EachConnectionReleasesOnlyWhatItOwns) {
  FakePmset pmset;
  SleepLock a(pmset.path());
  SleepLock b(pmset.path());
  a.setEnabled(true);
  b.setEnabled(true);
  a.releaseIfOwned();  // sleep comes back at once, although b still holds its lock
  EXPECT_EQ(pmset.journal(), (std::vector<std::string>{"1", "1", "0"}));
  b.releaseIfOwned();
  EXPECT_EQ(pmset.journal(), (std::vector<std::string>{"1", "1", "0", "0"}));

  SleepLock c(pmset.path());
  SleepLock d(pmset.path());
  c.setEnabled(true);
  d.releaseIfOwned();
  EXPECT_EQ(pmset.journal().size(), 5u) << "d never owned the lock";
  c.releaseIfOwned();
  EXPECT_EQ(pmset.journal().back(), "0");
  EXPECT_EQ(pmset.journal().size(), 6u);
}

TEST(SleepLock, PmsetThatCannotStartIsReported) {
  SleepLock lock("/nonexistent/pmset");
  const CommandResult result = lock.setEnabled(true);
  EXPECT_FALSE(result.succeeded);
  ASSERT_TRUE(result.message.has_value());
  EXPECT_NE(result.message->find("/nonexistent/pmset"), std::string::npos);
}

TEST(SleepLock, LockOnFinishingAfterTheReleaseIsUndone) {
  FakePmset pmset;
  SleepLock lock(pmset.path());
  pmset.holdNextRun();
  std::thread request([&] { EXPECT_TRUE(lock.setEnabled(true).succeeded); });
  pmset.waitUntilHeld();
  lock.releaseIfOwned();  // the connection ends while its lock-on is still running
  pmset.letGo();
  request.join();
  EXPECT_EQ(pmset.journal(), (std::vector<std::string>{"1", "0"}));
  lock.releaseIfOwned();
  EXPECT_EQ(pmset.journal().size(), 2u);
}

}  // namespace
}  // namespace kavrel::helper
