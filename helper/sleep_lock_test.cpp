/*
 * Runs the sleep lock, its record file and the parser of pmset's report against a fake pmset and
 * temporary folders, so the machine's own sleep setting stays untouched. Outcomes are judged
 * mainly by two traces: the journal of values pmset was run with, and whether the record file is
 * still on disk. Locks that share one SleepRecord object play connections of one helper process,
 * while a second object opened on the same folder plays another run of the helper. Overlaps are
 * made repeatable by parking a lock-on inside its pmset run, acting from the test's thread, then
 * letting it go.
 */
#include "helper/sleep_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helper/fake_pmset.h"
#include "helper/helper_constants.h"
#include "helper/test_folder.h"

namespace kavrel::helper {
namespace {

using testing::FakePmset;
using testing::TemporaryFolder;
using Journal = std::vector<std::string>;

// The helper's record folder, made by the record itself inside a test folder.
class RecordFolder {
 public:
  // Makes a new SleepRecord at each call: the file is shared through the folder, but the counters
  // and the stopped flag are not. Locks that must see each other's running lock-ons therefore need
  // one call whose result they share.
  std::shared_ptr<SleepRecord> open() const { return std::make_shared<SleepRecord>(directory); }
  std::string recordPath() const { return directory + "/" + SleepRecord::fileName; }
  bool recorded() const {
    struct stat status {};
    // lstat does not follow links, so a dangling link in the record's place still counts as
    // present.
    return lstat(recordPath().c_str(), &status) == 0;
  }

  // Must stay declared before directory, whose initializer calls folder.path(); members are
  // initialized in declaration order.
  TemporaryFolder folder;
  const std::string directory = folder.path("com.kavrel.app.helper");
};

// A lock-on on a thread of its own, stopped inside its pmset run until pmset.letGo().
std::thread lockOnHeldInPmset(FakePmset& pmset, SleepLock& lock) {
  // The hold is set before the thread exists, otherwise the run could pass before it is asked to
  // stop. On return the lock-on is past beginDisabling and not yet at endDisabling, so it counts
  // as running. The caller must call letGo() and then join the thread.
  pmset.holdNextRun();
  std::thread request([&lock] { EXPECT_TRUE(lock.setEnabled(true).succeeded); });
  pmset.waitUntilHeld();
  return request;
}

// The failing steps are the same calls as their plain counterparts, made while pmset is set to
// fail.
enum class Step { on, off, failingOn, failingOff, release, failingRelease };

struct LockCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> journal;  // the values pmset was run with, in order
  bool recorded;                     // whether the record is left at the end
};

// Ownership moves only on success, because setEnabled returns before touching the flags when pmset
// fails. For on, failingOn, release: the first on journals 1 and takes ownership, the failing one
// journals 1 and leaves it, and the release still finds the lock owned and journals 0, which gives
// 1, 1, 0.
TEST(SleepLock, FollowsTheStateTable) {
  const std::vector<LockCase> cases{
      {"on, then end: one release", {Step::on, Step::release}, {"1", "0"}, false},
      {"on, off, then end: nothing at the end",
       {Step::on, Step::off, Step::release},
       {"1", "0"},
       false},
      {"never locked, then end", {Step::release}, {}, false},
      {"off without on runs pmset", {Step::off, Step::release}, {"0"}, false},
      // pmset may have switched sleep off before it failed.
      {"failed on does not own", {Step::failingOn, Step::release}, {"1"}, true},
      {"failed on keeps an earlier ownership",
       {Step::on, Step::failingOn, Step::release},
       {"1", "1", "0"},
       false},
      {"failed off keeps ownership",
       {Step::on, Step::failingOff, Step::release},
       {"1", "0", "0"},
       false},
      {"failed release keeps the record", {Step::on, Step::failingRelease}, {"1", "0"}, true},
      {"repeated on runs pmset each time",
       {Step::on, Step::on, Step::release},
       {"1", "1", "0"},
       false},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePmset pmset;
    RecordFolder records;
    SleepLock lock(pmset.path(), records.open());
    for (const Step step : c.steps) {
      // Set afresh for each step, so that a failure does not carry over into the next one.
      pmset.setFailing(step == Step::failingOn || step == Step::failingOff ||
                       step == Step::failingRelease);
      if (step == Step::release || step == Step::failingRelease) {
        lock.releaseIfOwned();
        continue;
      }
      const bool enabled = step == Step::on || step == Step::failingOn;
      const StatusOutcome result = lock.setEnabled(enabled);
      if (pmset.failing()) {
        EXPECT_EQ(result.succeeded, false);
        // pmset's own message must come through: the reply about an unchanged setting replaces
        // only an outcome that had succeeded.
        EXPECT_EQ(result.message, "pmset: cannot change disablesleep");
      } else {
        EXPECT_EQ(result.succeeded, true);
        EXPECT_EQ(result.message, std::nullopt);
      }
    }
    EXPECT_EQ(pmset.journal(), c.journal);
    EXPECT_EQ(records.recorded(), c.recorded);
  }
}

// Ownership is kept per connection and locks are not counted across connections. Both a and b own
// the lock after their requests, so each release runs pmset with 0, even though the first has
// already allowed sleep.
TEST(SleepLock, EachConnectionReleasesOnlyWhatItOwns) {
  FakePmset pmset;
  RecordFolder records;
  const auto record = records.open();
  SleepLock a(pmset.path(), record);
  SleepLock b(pmset.path(), record);
  a.setEnabled(true);
  b.setEnabled(true);
  a.releaseIfOwned();  // sleep comes back at once, although b still holds its lock
  EXPECT_EQ(pmset.journal(), (std::vector<std::string>{"1", "1", "0"}));
  b.releaseIfOwned();
  EXPECT_EQ(pmset.journal(), (std::vector<std::string>{"1", "1", "0", "0"}));

  SleepLock c(pmset.path(), record);
  SleepLock d(pmset.path(), record);
  c.setEnabled(true);
  d.releaseIfOwned();
  // The count is four runs from a and b plus c's lock-on; d's release returns before it reaches
  // pmset.
  EXPECT_EQ(pmset.journal().size(), 5u) << "d never owned the lock";
  c.releaseIfOwned();
  EXPECT_EQ(pmset.journal().back(), "0");
  EXPECT_EQ(pmset.journal().size(), 6u);
}

// pmset exits 0 but the setting stays as it was: each change is read back with `pmset -g`,
// and only pmset's report counts (not one cut short before its header, saying 0).
TEST(SleepLock, APmsetRunThatChangesNothingFailsAndKeepsTheRecord) {
  const StatusOutcome unchanged{false, "The sleep setting did not change."};
  // Two ways for a read-back to fail a lock-off: with no text set, the fake's own report still
  // shows 1, and with the text below the missing header makes the value absent. Neither equals the
  // 0 asked for.
  for (const std::optional<std::string>& shown :
       {std::optional<std::string>(),
        std::optional<std::string>("System-wide power settings:\n SleepDisabled\t\t0\n")}) {
    SCOPED_TRACE(shown.value_or("the report"));
    FakePmset pmset;
    RecordFolder records;
    const auto record = records.open();
    SleepLock lock(pmset.path(), record);
    ASSERT_TRUE(lock.setEnabled(true).succeeded);
    pmset.setStuck(true);
    pmset.setShown(shown);
    EXPECT_EQ(lock.setEnabled(false), unchanged);
    EXPECT_EQ(pmset.sleepDisabled(), "1");
    EXPECT_TRUE(records.recorded()) << "sleep is still off";
    // Works on the same record object because leftByEarlierRun looks at the file, not at the
    // counters. It adds one more 0 to the journal.
    giveBackSleepOfAnEarlierRun(pmset.path(), *record);
    EXPECT_TRUE(records.recorded()) << "the start's restore did not hold either";

    pmset.setStuck(false);
    pmset.setShown(std::nullopt);
    lock.releaseIfOwned();  // still owned: the failed lock-off changed nothing
    EXPECT_EQ(pmset.sleepDisabled(), "0");
    EXPECT_FALSE(records.recorded());

    SleepLock other(pmset.path(), record);
    pmset.setStuck(true);
    pmset.setShown(shown);
    EXPECT_EQ(other.setEnabled(true), unchanged);
    pmset.setStuck(false);
    pmset.setShown(std::nullopt);
    other.releaseIfOwned();
    // In order: the first lock-on, the lock-off that did not take, the start's attempt, the
    // release that worked, and the other connection's lock-on. A sixth entry would mean that the
    // last release acted on a lock it did not own.
    EXPECT_EQ(pmset.journal(), (Journal{"1", "0", "0", "0", "1"}))
        << "a lock-on that did not take is not owned";
  }
}

// pmset's report always has its "Currently in use:" header; a SleepDisabled line only once
// the setting was ever changed.
TEST(SleepLock, ReadsTheSettingFromThePmsetReport) {
  const std::string inUse = "Currently in use:\n sleep 1\n";
  const std::vector<std::pair<std::string, std::optional<int>>> cases{
      {"System-wide power settings:\n SleepDisabled\t\t1\n" + inUse, 1},
      {"System-wide power settings:\n SleepDisabled\t\t0\n" + inUse, 0},
      {"System-wide power settings:\n" + inUse, 0},  // never set
      {" SleepDisabled\t\t2\n" + inUse, std::nullopt},
      {" SleepDisabled\t\t1 0\n" + inUse, std::nullopt},
      {" SleepDisabled\t\t01\n" + inUse, std::nullopt},
      {" SleepDisabled\n" + inUse, std::nullopt},
      // Not pmset's report, whatever it says.
      {"System-wide power settings:\n SleepDisabled\t\t0\n", std::nullopt},
      {"System-wide power settings:\n", std::nullopt},
      {"pmset: cannot read the settings\n", std::nullopt},
      {" SleepDisabled\t\t0\n Currently in use:\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [report, value] : cases) EXPECT_EQ(sleepDisabledShown(report), value) << report;
}

// A lock-off that pmset made, read back as text that is not pmset's report: nothing showed
// sleep allowed, so it fails and the record stays until a read-back shows it.
TEST(SleepLock, ALockOffReadBackFromOtherTextFailsAndKeepsTheRecord) {
  FakePmset pmset;
  RecordFolder records;
  const auto record = records.open();
  SleepLock lock(pmset.path(), record);
  ASSERT_TRUE(lock.setEnabled(true).succeeded);
  // Changes only what the read-back prints; the lock-off itself still takes effect, as the check
  // of the fake's setting below shows.
  pmset.setShown("pmset: cannot read the settings\n");
  EXPECT_EQ(lock.setEnabled(false), (StatusOutcome{false, "The sleep setting did not change."}));
  EXPECT_EQ(pmset.sleepDisabled(), "0") << "pmset did change it";
  EXPECT_TRUE(records.recorded());
  pmset.setShown(std::nullopt);
  giveBackSleepOfAnEarlierRun(pmset.path(), *record);
  EXPECT_FALSE(records.recorded());
}

// The record can be written here, so the failure comes from starting the tool, and its message
// must name the path that was tried.
TEST(SleepLock, PmsetThatCannotStartIsReported) {
  RecordFolder records;
  SleepLock lock("/nonexistent/pmset", records.open());
  const StatusOutcome result = lock.setEnabled(true);
  EXPECT_FALSE(result.succeeded);
  ASSERT_TRUE(result.message.has_value());
  EXPECT_NE(result.message->find("/nonexistent/pmset"), std::string::npos);
}

TEST(SleepLock, LockOnFinishingAfterTheReleaseIsUndone) {
  FakePmset pmset;
  RecordFolder records;
  SleepLock lock(pmset.path(), records.open());
  std::thread request = lockOnHeldInPmset(pmset, lock);
  // Nothing is owned yet, so this runs no pmset and only marks the lock as released. When the
  // lock-on finishes, setEnabled sees that mark, does not take ownership and runs the lock-off
  // itself.
  lock.releaseIfOwned();  // the connection ends while its lock-on is still running
  pmset.letGo();
  request.join();
  EXPECT_EQ(pmset.journal(), (std::vector<std::string>{"1", "0"}));
  lock.releaseIfOwned();
  EXPECT_EQ(pmset.journal().size(), 2u);
  // The undoing lock-off starts after endDisabling, so it sees no lock-on running and may clear
  // the record. With the two calls swapped, it would count its own lock-on as overlapping and
  // leave the file.
  EXPECT_FALSE(records.recorded());
}

TEST(SleepLock, RecordIsOnDiskBeforePmsetSwitchesSleepOff) {
  FakePmset pmset;
  RecordFolder records;
  SleepLock lock(pmset.path(), records.open());
  std::thread request = lockOnHeldInPmset(pmset, lock);
  EXPECT_TRUE(records.recorded());
  struct stat status {};
  ASSERT_EQ(lstat(records.recordPath().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  // The mask 07777 also covers the set-id and sticky bits, as isTrustedRecord does; a record with
  // another mode would be taken for a foreign file at the next start.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_uid, geteuid());
  ASSERT_EQ(lstat(records.directory.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  pmset.letGo();
  request.join();
  EXPECT_TRUE(records.recorded());
  lock.releaseIfOwned();
  EXPECT_FALSE(records.recorded());
}

// When b gives back, beginAllowing sees two lock-ons started and one still running, so
// sleepAllowed leaves the file although pmset showed 0. At a's release the count is still two and
// none is running, so the file goes.
TEST(SleepLock, RecordStaysWhileAnotherLockOnMayHaveWon) {
  FakePmset pmset;
  RecordFolder records;
  const auto record = records.open();
  SleepLock a(pmset.path(), record);
  SleepLock b(pmset.path(), record);
  ASSERT_TRUE(b.setEnabled(true).succeeded);
  // a's lock-on is still running when b gives sleep back, so either may have won.
  std::thread request = lockOnHeldInPmset(pmset, a);
  b.releaseIfOwned();
  pmset.letGo();
  request.join();
  EXPECT_TRUE(records.recorded());
  // With nothing running meanwhile, the next release clears it.
  a.releaseIfOwned();
  EXPECT_EQ(pmset.journal(), (Journal{"1", "1", "0", "0"}));
  EXPECT_FALSE(records.recorded());
}

TEST(SleepLock, TheEndGivesBackWhatIsHeldAndRefusesLaterLockOns) {
  FakePmset pmset;
  RecordFolder records;
  const auto record = records.open();
  SleepLock holder(pmset.path(), record);
  SleepLock late(pmset.path(), record);
  ASSERT_TRUE(holder.setEnabled(true).succeeded);
  // The end waits for a lock-on that is running, and gives back after it.
  std::thread running = lockOnHeldInPmset(pmset, late);
  std::atomic<bool> ended{false};
  std::thread end([&] {
    giveBackSleepBeforeExit(pmset.path(), *record);
    ended = true;
  });
  // Gives the end thread time to finish too early if it does not wait. A slow machine cannot make
  // the check below fail wrongly, since the lock-on is held until letGo().
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended) << "the end did not wait for the running lock-on";
  pmset.letGo();
  running.join();
  end.join();
  // One lock-off serves both connections: the end goes by the record, not by who owns a lock.
  EXPECT_EQ(pmset.journal(), (Journal{"1", "1", "0"}));
  EXPECT_FALSE(records.recorded());
  // The refusal comes from the stopped flag in the shared record, before pmset would run.
  EXPECT_EQ(late.setEnabled(true), (StatusOutcome{false, std::string(replies::sleepNotRecorded)}));
  EXPECT_EQ(pmset.journal().size(), 3u) << "a lock-on ran after the end";

  SCOPED_TRACE("nothing held: nothing runs");
  FakePmset quiet;
  RecordFolder none;
  giveBackSleepBeforeExit(quiet.path(), *none.open());
  EXPECT_TRUE(quiet.journal().empty());

  SCOPED_TRACE("pmset fails: the record stays for the next start");
  FakePmset failing;
  RecordFolder kept;
  SleepLock lock(failing.path(), kept.open());
  ASSERT_TRUE(lock.setEnabled(true).succeeded);
  failing.setFailing(true);
  // This second record object knows nothing of the lock-on made through the first; finding the
  // file is enough to make it try the lock-off.
  giveBackSleepBeforeExit(failing.path(), *kept.open());
  EXPECT_TRUE(kept.recorded());
}

// SleepLock does nothing on destruction, so leaving the scope without releaseIfOwned() leaves the
// setting and the file as a kill would. Each later open() then plays a new start of the helper.
TEST(SleepLock, NextStartGivesBackWhatAKilledRunLeft) {
  FakePmset pmset;
  RecordFolder records;
  {
    // A run that is killed holding the lock: nothing releases it.
    SleepLock lock(pmset.path(), records.open());
    ASSERT_TRUE(lock.setEnabled(true).succeeded);
  }
  ASSERT_TRUE(records.recorded());
  {
    SCOPED_TRACE("pmset fails at the next start: the record stays for the one after");
    pmset.setFailing(true);
    giveBackSleepOfAnEarlierRun(pmset.path(), *records.open());
    pmset.setFailing(false);
    EXPECT_TRUE(records.recorded());
  }
  giveBackSleepOfAnEarlierRun(pmset.path(), *records.open());
  EXPECT_EQ(pmset.journal(), (Journal{"1", "0", "0"}));
  EXPECT_FALSE(records.recorded());
  giveBackSleepOfAnEarlierRun(pmset.path(), *records.open());
  EXPECT_EQ(pmset.journal().size(), 3u) << "a start without a record changes nothing";
}

// What may stand where the record belongs, made by `make` in the record folder.
struct PlantedCase {
  const char* name;
  std::function<void(const RecordFolder&)> make;
};

TEST(SleepLock, AnythingUntrustedInTheRecordsPlaceCountsAsTheRecordAndGoes) {
  TemporaryFolder elsewhere;
  // Has the mode of a real record, so the hard link to it is told apart by its link count of 2.
  // The content is compared later to show that removal took the name and left the file behind it
  // alone.
  const std::string target = elsewhere.file("target", "keep", 0600);
  const std::vector<PlantedCase> cases{
      {"the record", [](const RecordFolder& r) { ASSERT_TRUE(r.open()->beginDisabling()); }},
      {"a link to a file",
       [&](const RecordFolder& r) {
         ASSERT_EQ(symlink(target.c_str(), r.recordPath().c_str()), 0);
       }},
      {"a dangling link",
       [](const RecordFolder& r) {
         ASSERT_EQ(symlink("/nonexistent", r.recordPath().c_str()), 0);
       }},
      {"a hard link to a file",
       [&](const RecordFolder& r) { ASSERT_EQ(link(target.c_str(), r.recordPath().c_str()), 0); }},
      {"a file others may read",
       [](const RecordFolder& r) {
         // Spells out the folder and file names that RecordFolder::directory and
         // SleepRecord::fileName hold, so they must change together. Only the mode is wrong here,
         // as 0644 is not the exact 0600 expected.
         r.folder.file("com.kavrel.app.helper/sleep-disabled", "", 0644);
       }},
      {"a file of another owner",
       [](const RecordFolder& r) {
         r.folder.file("com.kavrel.app.helper/sleep-disabled", "", 0600);
         // Giving a file to another user needs root, so this case fails at the assertion under an
         // ordinary account.
         ASSERT_EQ(chown(r.recordPath().c_str(), geteuid() + 1, 0), 0);
       }},
      {"a folder",
       [](const RecordFolder& r) { ASSERT_EQ(mkdir(r.recordPath().c_str(), 0700), 0); }},
      {"a pipe", [](const RecordFolder& r) { ASSERT_EQ(mkfifo(r.recordPath().c_str(), 0600), 0); }},
  };
  for (const PlantedCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePmset pmset;
    RecordFolder records;
    // Called for its side effect: the constructor creates the folder in which the case then plants
    // its object.
    records.open();
    c.make(records);
    giveBackSleepOfAnEarlierRun(pmset.path(), *records.open());
    // One run with 0 shows that the planted object was taken as a record. It is removed before
    // pmset runs, and clearing the record afterwards accepts that nothing is there.
    EXPECT_EQ(pmset.journal(), Journal{"0"});
    EXPECT_FALSE(records.recorded());
    EXPECT_EQ(testing::contentOf(target), "keep");
    // A fresh record can be written in its place.
    SleepLock lock(pmset.path(), records.open());
    EXPECT_TRUE(lock.setEnabled(true).succeeded);
    EXPECT_TRUE(records.recorded());
  }
}

// The folder is judged once, in the SleepRecord constructor, so each case is set up before open(),
// the reverse of the test above. Without a usable folder a lock-on is refused, yet the start still
// runs one lock-off, because it cannot tell whether an earlier run left a record.
TEST(SleepLock, UnusableRecordFolderRefusesLockOnAndCountsAsARecord) {
  TemporaryFolder elsewhere;
  const std::vector<PlantedCase> cases{
      {"a link to a folder",
       [&](const RecordFolder& r) {
         ASSERT_EQ(symlink(elsewhere.path().c_str(), r.directory.c_str()), 0);
       }},
      {"a file", [](const RecordFolder& r) { r.folder.file("com.kavrel.app.helper", "", 0600); }},
      {"a folder others may write",
       [](const RecordFolder& r) {
         ASSERT_EQ(mkdir(r.directory.c_str(), 0700), 0);
         // A separate chmod is needed because mkdir's mode is cut down by the umask, which could
         // drop the group and other write bits that this case is about.
         ASSERT_EQ(chmod(r.directory.c_str(), 0777), 0);
       }},
      {"a folder of another owner",
       [](const RecordFolder& r) {
         ASSERT_EQ(mkdir(r.directory.c_str(), 0700), 0);
         ASSERT_EQ(chown(r.directory.c_str(), geteuid() + 1, 0), 0);
       }},
      {"no parent folder",
       [](const RecordFolder& r) { std::filesystem::remove_all(r.folder.path()); }},
  };
  for (const PlantedCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakePmset pmset;
    RecordFolder records;
    c.make(records);
    const auto record = records.open();
    SleepLock lock(pmset.path(), record);
    EXPECT_EQ(lock.setEnabled(true).message, "Could not record the sleep lock.");
    EXPECT_TRUE(pmset.journal().empty());
    giveBackSleepOfAnEarlierRun(pmset.path(), *record);
    EXPECT_EQ(pmset.journal(), Journal{"0"});
    // The linked folder must stay empty: the record folder is opened with O_NOFOLLOW, so no record
    // may be written through the link.
    EXPECT_TRUE(testing::entriesOf(elsewhere.path()).empty());
  }
}

}  // namespace
}  // namespace kavrel::helper
