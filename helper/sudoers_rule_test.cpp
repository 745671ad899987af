/*
 * Runs the install, removal and start-up cleanup of the sudoers rule on real files below a
 * temporary folder, then the file and descriptor helpers they rest on. The SudoersRule fixture
 * points the paths and the account lookup of a HelperLocations at that folder and at a table in
 * memory, and tests change single fields of it to bring about one condition, such as a fake
 * visudo. Outcomes are compared whole, message included, and the folders are then listed, so that
 * a stray file fails a test as well. The tests expect files owned by root and give files away to
 * other users, so they need to run as root.
 */
#include "helper/sudoers_rule.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "common/user_name_cases.h"
#include "helper/files.h"
#include "helper/test_folder.h"
#include "platform/posix/io.h"
#include "platform/posix/process.h"
#include "platform/posix/system_calls.h"

namespace kavrel::helper {

// GoogleTest finds this by argument-dependent lookup, which does not search the unnamed namespace
// below, so it has to stay outside it.
void PrintTo(const StatusOutcome& outcome, std::ostream* out) {
  *out << (outcome.succeeded ? "true" : "false") << ", " << outcome.message.value_or("(none)");
}

namespace {

using kavrel::testing::UserNameCase;
using kavrel::testing::userNameCases;
using kavrel::testing::Written;
using posix::randomUuidText;
using testing::contentOf;
using testing::entriesOf;
using testing::TemporaryFolder;

// The user id that install() passes as the client's; the account table gives it to alice, while
// bob has 502.
constexpr uid_t client = 501;
// Success carries no message, so the removal tests compare with this value too.
const StatusOutcome installed{true, std::nullopt};
// Install and removal refuse a request with this same reply.
const StatusOutcome invalid{false, std::string(replies::installInvalid)};
const StatusOutcome notValid{false, std::string(replies::validationFailed)};
const StatusOutcome notInstalled{false, std::string(replies::installFailed)};
const StatusOutcome notRemoved{false, std::string(replies::removeFailed)};

struct Status {
  mode_t mode;
  uid_t owner;
  gid_t group;
};
// Uses lstat, so a link at the path is reported as itself and not as its target. The mask 07777
// keeps the set-id and sticky bits, so a comparison with 0440 also fails when one of those is set.
// When lstat fails, the test is marked as failed and zeros come back, which look like root's
// ownership.
Status statusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return {status.st_mode & 07777, status.st_uid, status.st_gid};
}

// A temporary rule folder and drop-in folder, the real visudo, and an account table in
// which every listed name belongs to the given user id.
class SudoersRule : public ::testing::Test {
 protected:
  // Sets no validator path, so a test that leaves locations.visudo alone runs the default one.
  // Both drop-ins lie in the one folder, so a single listing of it shows the current rule, the
  // legacy rule and any auxiliary file.
  SudoersRule() {
    locations.temporaryDirectory = root.folder("tmp");
    dropIns = root.folder("sudoers.d");
    locations.sudoersPath = dropIns + "/kavrel_wakelatch";
    locations.legacySudoersPath = dropIns + "/com.kavrel.wakelatch";
    // Looks into the table at the time of the call, so a test can add a name or change its id
    // after the fixture is built. It holds a pointer to the fixture, so copies of locations must
    // not outlive the test.
    locations.accountUserId = [this](const std::string& name) -> std::optional<uid_t> {
      const auto found = accounts.find(name);
      if (found == accounts.end()) return std::nullopt;
      return found->second;
    };
  }

  // Asks as user 501; tests that need another client id or other locations call installSudoersRule
  // themselves.
  StatusOutcome install(const std::string& name) {
    return installSudoersRule(name, client, locations);
  }

  // Demands an entirely empty folder, so a leftover under an unexpected name is caught too.
  void expectNoTemporaryFile() { EXPECT_TRUE(entriesOf(locations.temporaryDirectory).empty()); }

  TemporaryFolder root;
  std::string dropIns;
  HelperLocations locations;
  std::map<std::string, uid_t> accounts{{"alice", client}, {"bob", 502}};
};

// The rule is spelled out here and not built with sudoersRuleText, since a mistake in that
// function would otherwise agree with itself. The second name also replaces the rule of the first.
TEST_F(SudoersRule, InstallWritesExactlyTheRuleRootOwnedAndReadOnly) {
  accounts["Jörg"] = client;
  for (const std::string name : {"alice", "Jörg"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(install(name), installed);
    const std::string content = contentOf(locations.sudoersPath);
    EXPECT_EQ(content, name +
                           " ALL=(root) NOPASSWD: /usr/bin/pmset -a disablesleep 0, /usr/bin/pmset "
                           "-a disablesleep 1");
    // The fixed part is 88 bytes long. "alice" has 5 bytes, and so does "Jörg", whose ö takes two
    // in UTF-8, so both rules are 93 bytes; a line end would make it 94.
    EXPECT_EQ(content.size(), name.size() + 88);
    const Status status = statusOf(locations.sudoersPath);
    EXPECT_EQ(status.mode, 0440u);
    EXPECT_EQ(status.owner, 0u);
    EXPECT_EQ(status.group, 0u);
    expectNoTemporaryFile();
    EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"kavrel_wakelatch"});
  }
}

// The old drop-in has mode 0644 and names bob, so the checks below show that neither its mode nor
// its text survives the replacement.
TEST_F(SudoersRule, InstallReplacesTheRuleAndDeletesTheLegacyOne) {
  root.file("sudoers.d/kavrel_wakelatch", "bob ALL=(ALL) ALL\n", 0644);
  root.file("sudoers.d/com.kavrel.wakelatch", "alice ALL=(ALL) ALL\n", 0440);
  ASSERT_EQ(install("alice"), installed);
  EXPECT_EQ(contentOf(locations.sudoersPath), sudoersRuleText("alice"));
  EXPECT_EQ(statusOf(locations.sudoersPath).mode, 0440u);
  EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"kavrel_wakelatch"});
}

TEST_F(SudoersRule, RejectedRuleChangesNoDropInAndLeavesNoTemporaryFile) {
  // Stands in for visudo and refuses whatever it is given, so the outcome does not depend on the
  // rule's text.
  locations.visudo = root.file("visudo", "#!/bin/sh\necho 'syntax error' >&2\nexit 1\n", 0755);
  root.file("sudoers.d/kavrel_wakelatch", "old rule", 0440);
  root.file("sudoers.d/com.kavrel.wakelatch", "legacy rule", 0440);
  EXPECT_EQ(install("alice"), notValid);
  EXPECT_EQ(contentOf(locations.sudoersPath), "old rule");
  EXPECT_EQ(contentOf(locations.legacySudoersPath), "legacy rule");
  EXPECT_EQ(entriesOf(dropIns),
            (std::set<std::string>{"kavrel_wakelatch", "com.kavrel.wakelatch"}));
  expectNoTemporaryFile();
}

// A validator that is not there gives the reply for a failed validation, not the one for a failed
// install: a rule that nothing has checked must not be put in place.
TEST_F(SudoersRule, ValidatorThatCannotRunCountsAsRejection) {
  locations.visudo = root.path("no-visudo");
  EXPECT_EQ(install("alice"), notValid);
  EXPECT_TRUE(entriesOf(dropIns).empty());
  expectNoTemporaryFile();
}

TEST_F(SudoersRule, ValidatorSeesTheTemporaryRuleAsItWillBeInstalled) {
  // The fake validator records the path it was given and that file's bytes and mode.
  const std::string record = root.path("record");
  // The redirection covers the whole group, so the record holds four parts in order: the option,
  // the path, a line of mode, owner and group, and the file's bytes. The script ends with the
  // status of cat, which is 0 when the file could be read, so the install goes on.
  locations.visudo =
      root.file("visudo",
                "#!/bin/sh\n"
                "{ echo \"$1\"; echo \"$2\"; stat -c '%a %u %g' \"$2\"; cat \"$2\"; }"
                " > " +
                    record + "\n",
                0755);
  ASSERT_EQ(install("alice"), installed);
  const std::string recorded = contentOf(record);
  const std::string prefix = "-cf\n" + locations.temporaryDirectory + "/com.kavrel.wakelatch.";
  // A search limited to position 0 is a test for a prefix. It has to stop the test on failure,
  // because the positions used below count from the end of this prefix.
  ASSERT_EQ(recorded.rfind(prefix, 0), 0u) << recorded;
  // A UUID in text form has 36 characters: 32 hexadecimal digits and hyphens at 8, 13, 18 and 23.
  // This one must be in upper case.
  const std::string uuid = recorded.substr(prefix.size(), 36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-');
    } else {
      EXPECT_TRUE(isdigit(uuid[i]) || (uuid[i] >= 'A' && uuid[i] <= 'F')) << uuid;
    }
  }
  // Position 14 is the first digit of the third group, which holds the version.
  EXPECT_EQ(uuid[14], '4') << "a version 4 UUID";
  // The mode and owner are already final when the validator runs; stat prints 0440 as 440, without
  // the leading zero.
  EXPECT_EQ(recorded.substr(prefix.size() + 36), "\n440 0 0\n" + sudoersRuleText("alice"));
}

TEST_F(SudoersRule, FailureToWriteOrMoveIsReportedAndCleanedUp) {
  root.file("sudoers.d/com.kavrel.wakelatch", "legacy rule", 0440);
  {
    SCOPED_TRACE("temporary folder missing");
    // A copy, so that the next block still has the working temporary folder.
    HelperLocations broken = locations;
    broken.temporaryDirectory = root.path("missing");
    EXPECT_EQ(installSudoersRule("alice", client, broken), notInstalled);
    EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"com.kavrel.wakelatch"});
  }
  {
    SCOPED_TRACE("something that cannot be deleted is at the destination");
    // A file cannot be renamed over a folder, and the entry inside keeps the folder from being
    // deleted as an empty one.
    root.folder("sudoers.d/kavrel_wakelatch/inside");
    EXPECT_EQ(install("alice"), notInstalled);
    expectNoTemporaryFile();
    // The legacy rule goes only after the new one is in place, so a failed move must leave it.
    EXPECT_EQ(contentOf(locations.legacySudoersPath), "legacy rule");
  }
}

// Every step of writing the temporary rule, and both renames, failing in turn: the install
// fails, no temporary file stays, and the drop-ins are as they were.
TEST_F(SudoersRule, EveryFailingStepOfWritingOrMovingTheRuleIsReported) {
  struct Case {
    const char* what;
    posix::Call call;
    // Which call of that kind fails, counted from 1. The install renames twice: first to give the
    // temporary rule its name, then to move it over the drop-in.
    int nth;
  };
  const Case cases[] = {
      {"owner of the temporary rule", posix::Call::chown, 1},
      {"mode of the temporary rule", posix::Call::chmod, 1},
      {"its content", posix::Call::write, 1},
      {"its sync", posix::Call::fsync, 1},
      {"its close", posix::Call::close, 1},
      {"its name", posix::Call::rename, 1},
      {"the move into place", posix::Call::rename, 2},
  };
  // Written once for all cases, so every case also relies on the one before it having left both
  // files alone.
  root.file("sudoers.d/kavrel_wakelatch", "old rule", 0440);
  root.file("sudoers.d/com.kavrel.wakelatch", "legacy rule", 0440);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Lives until the end of this pass of the loop, so each case has just its own failure in
    // force.
    const posix::InjectedFailure failure(test.call, EIO, test.nth);
    EXPECT_EQ(install("alice"), notInstalled);
    // Shows that the install failed at the chosen call and not for some other reason.
    EXPECT_EQ(failure.failed(), 1);
    expectNoTemporaryFile();
    EXPECT_EQ(contentOf(locations.sudoersPath), "old rule");
    EXPECT_EQ(contentOf(locations.legacySudoersPath), "legacy rule");
    EXPECT_EQ(entriesOf(dropIns),
              (std::set<std::string>{"kavrel_wakelatch", "com.kavrel.wakelatch"}));
  }
}

// The rule in place whose owner or mode cannot be made sure of is no installed rule: the
// install fails and leaves none, rather than report success over a rule it could not check.
TEST_F(SudoersRule, FailingFinalOwnerOrModeIsReportedAndLeavesNoRule) {
  for (const posix::Call call : {posix::Call::chown, posix::Call::chmod}) {
    SCOPED_TRACE(static_cast<int>(call));
    // Written anew in each pass, because the failing install deletes the drop-in.
    root.file("sudoers.d/kavrel_wakelatch", "old rule", 0440);
    // The first is the temporary rule's; the second the installed rule's.
    const posix::InjectedFailure failure(call, EPERM, 2);
    EXPECT_EQ(install("alice"), notInstalled);
    EXPECT_EQ(failure.failed(), 1);
    expectNoTemporaryFile();
    // The old rule was already replaced when the second call failed, so it cannot stay; what is
    // left is no rule at all.
    EXPECT_TRUE(entriesOf(dropIns).empty());
  }
}

TEST_F(SudoersRule, InstallAcrossFileSystemsGivesTheSameFile) {
  const TemporaryFolder otherFileSystem("/dev/shm");
  struct stat here {
  }, there{};
  ASSERT_EQ(stat(dropIns.c_str(), &here), 0);
  ASSERT_EQ(stat(otherFileSystem.path().c_str(), &there), 0);
  // A rename works only within one file system, so the rule has to be copied to get across. On a
  // single file system this test would repeat the ordinary install.
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  locations.temporaryDirectory = otherFileSystem.path();
  ASSERT_EQ(install("alice"), installed);
  EXPECT_EQ(contentOf(locations.sudoersPath), sudoersRuleText("alice"));
  const Status status = statusOf(locations.sudoersPath);
  EXPECT_EQ(status.mode, 0440u);
  EXPECT_EQ(status.owner, 0u);
  EXPECT_EQ(status.group, 0u);
  // After a copy the source still exists and has to be deleted separately, which a rename does by
  // itself.
  EXPECT_TRUE(entriesOf(otherFileSystem.path()).empty());
  EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"kavrel_wakelatch"});
}

TEST_F(SudoersRule, RequestMustNameASafeNameOfTheClientsOwnAccount) {
  // Every name below belongs to the client in the account table, so only the name rule
  // can refuse it.
  const std::string letters128(128, 'a');
  // The length limit is tried from both sides: 129 letters are refused here and 128 accepted
  // below. The name with a zero byte is built with its length of 6, since otherwise the string
  // would end at "ali", a name that passes.
  for (const std::string& name :
       {std::string(), letters128 + "a", std::string("al ice"), std::string("alice@host"),
        std::string("a+b"), std::string("../alice"), std::string("alice\n"), std::string("al,ice"),
        std::string("ali\0ce", 6), std::string(".\u0301")}) {
    SCOPED_TRACE(name);
    accounts[name] = client;
    EXPECT_EQ(install(name), invalid);
  }
  // Checked before the accepted names are installed, as those do leave a drop-in.
  EXPECT_TRUE(entriesOf(dropIns).empty());
  expectNoTemporaryFile();

  // Letters and digits of other scripts pass, and so does a combining accent after a letter,
  // though the same accent after a dot was refused above.
  for (const std::string& name : {letters128, std::string("e\u0301"), std::string("дарья"),
                                  std::string("٣user"), std::string("-._")}) {
    SCOPED_TRACE(name);
    accounts[name] = client;
    EXPECT_EQ(install(name), installed);
    EXPECT_EQ(contentOf(locations.sudoersPath), sudoersRuleText(name));
  }
}

TEST_F(SudoersRule, EveryNameOfTheTableIsRefusedOrWrittenAsSudoersReadsThatUser) {
  for (const UserNameCase& c : userNameCases()) {
    SCOPED_TRACE(c.what);
    accounts[c.name] = client;
    const StatusOutcome outcome = install(c.name);
    if (c.written == Written::refused) {
      EXPECT_EQ(outcome, invalid);
      // The drop-in still holds the rule of an earlier name here, so its content says nothing
      // about this one.
      continue;
    }
    // The real visudo accepts every rule written.
    ASSERT_EQ(outcome, installed);
    // For a quoted row the name stands between double quotes, so ALL would be expected as "ALL"
    // with the quotes in the file.
    const std::string user = c.written == Written::quoted ? "\"" + c.name + "\"" : c.name;
    EXPECT_EQ(contentOf(locations.sudoersPath),
              user +
                  " ALL=(root) NOPASSWD: /usr/bin/pmset -a disablesleep 0, /usr/bin/pmset "
                  "-a disablesleep 1");
  }
  expectNoTemporaryFile();
}

// One thread keeps opening the drop-in by its path while the other replaces it a hundred times. If
// the old file were deleted before the new one came, an open would fail; if the new one were
// written in place, a read could return part of a rule, which is not in the set.
TEST_F(SudoersRule, ReplacementLeavesTheOldOrTheNewRuleAtEveryInstant) {
  accounts["bob"] = client;
  ASSERT_EQ(install("alice"), installed);
  const std::set<std::string> rules{sudoersRuleText("alice"), sudoersRuleText("bob")};
  std::atomic<bool> done = false;
  std::atomic<int> seen = 0;
  std::thread watcher([&] {
    while (!done) {
      const int fd = open(locations.sudoersPath.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ADD_FAILURE() << "no rule in place";
        break;
      }
      // Larger than either rule, of 93 bytes for alice and 91 for bob, so one read takes the whole
      // file and anything extra would show.
      std::string content(256, '\0');
      const ssize_t n = read(fd, content.data(), content.size());
      close(fd);
      content.resize(n < 0 ? 0 : static_cast<size_t>(n));
      EXPECT_EQ(rules.count(content), 1u) << content;
      ++seen;
    }
  });
  // Starts with bob over the alice installed above and then alternates, so each install changes
  // the content.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(install(i % 2 == 0 ? "bob" : "alice"), installed);
  done = true;
  watcher.join();
  // Without a single read by the watcher the test would have proved nothing.
  EXPECT_GT(seen, 0);
  expectNoTemporaryFile();
  EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"kavrel_wakelatch"});
}

TEST_F(SudoersRule, KilledInstallsLeaveARuleAndTheNextStartLeavesNothingElse) {
  accounts["bob"] = client;
  ASSERT_EQ(install("alice"), installed);
  const std::set<std::string> rules{sudoersRuleText("alice"), sudoersRuleText("bob")};
  std::random_device seeds;
  const unsigned seed = seeds();
  // Printed with a failure, so that the same delays can be drawn again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Up to 20 milliseconds, so that the kills land at different points of the child's work, its
  // start included.
  std::uniform_int_distribution<int> microseconds(0, 20000);
  int leftovers = 0;
  for (int kill = 0; kill < 100; ++kill) {
    posix::ProcessRequest loop;
    loop.executable = KAVREL_SUDOERS_INSTALL_LOOP;
    loop.arguments = {loop.executable, locations.temporaryDirectory, locations.sudoersPath};
    loop.environment = posix::currentEnvironment();
    loop.standardOutput = posix::Stream::inherited();
    loop.standardError = posix::Stream::inherited();
    std::string failure;
    std::optional<posix::Child> child = posix::start(loop, failure);
    ASSERT_TRUE(child) << failure;
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds(random)));
    // 128 plus the signal number, here 137, stands for death by that signal. Any other value means
    // the child had ended before the kill.
    ASSERT_EQ(child->kill(), 128 + SIGKILL) << "the loop stopped by itself";
    // Checked before the cleanup, since a rule has to be in place at the moment of the kill and
    // not only after the next start.
    ASSERT_EQ(rules.count(contentOf(locations.sudoersPath)), 1u) << "after kill " << kill;
    EXPECT_EQ(statusOf(locations.sudoersPath).mode, 0440u);
    // Counts everything but the rule itself: one temporary file and one auxiliary file beside the
    // drop-in give 1 + 2 - 1 = 2.
    leftovers += static_cast<int>(entriesOf(locations.temporaryDirectory).size() +
                                  entriesOf(dropIns).size() - 1);
    removeStaleRuleFiles(locations);
    expectNoTemporaryFile();
    EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"kavrel_wakelatch"});
  }
  // How often a kill left something for the start to remove; not a condition of the test.
  RecordProperty("leftovers", leftovers);
}

TEST_F(SudoersRule, StartRemovesOnlyWhatAKilledInstallLeft) {
  const std::string uuid = randomUuidText();
  const std::string target = root.file("target", "untouched", 0644);
  // Left by killed installs: removed.
  root.file("tmp/com.kavrel.wakelatch." + uuid, "rule", 0440);
  // The auxiliary name is a dot, the final name, a dot and a UUID. The temporary rule's own name
  // already ends in a UUID, so this one has two.
  root.file("tmp/.com.kavrel.wakelatch." + uuid + "." + randomUuidText(), "ru", 0600);
  root.file("sudoers.d/.kavrel_wakelatch." + uuid, "rule", 0440);
  // Not the helper's, or not a plain file of its own: kept.
  root.file("tmp/com.kavrel.wakelatch." + uuid + "x", "");
  // The prefix alone is not enough: what follows must be a UUID, with nothing after it.
  root.file("tmp/com.kavrel.wakelatch.not-a-uuid", "");
  root.file("tmp/com.kavrel.wakelatch.someone", "");
  root.file("tmp/other." + uuid, "");
  const std::string someoneElses = root.file("tmp/com.kavrel.wakelatch." + randomUuidText(), "");
  // The name fits, so only the owner can save this file.
  ASSERT_EQ(chown(someoneElses.c_str(), 501, 20), 0);
  const std::string link =
      locations.temporaryDirectory + "/com.kavrel.wakelatch." + randomUuidText();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  root.folder("tmp/com.kavrel.wakelatch." + randomUuidText() + "/inside");
  root.file("sudoers.d/kavrel_wakelatch", "current rule", 0440);
  root.file("sudoers.d/.other." + uuid, "");
  // Listed before the cleanup and without the two names that must go, so the expected set does not
  // come from the code under test.
  const std::set<std::string> keptInTemporary = [&] {
    std::set<std::string> names = entriesOf(locations.temporaryDirectory);
    names.erase("com.kavrel.wakelatch." + uuid);
    std::erase_if(names, [](const std::string& name) { return name.starts_with(".com."); });
    return names;
  }();
  // Three near misses of the name, one foreign prefix, another user's file, a link and a folder.
  // The count guards against the filter above dropping a name that should be kept.
  ASSERT_EQ(keptInTemporary.size(), 7u);

  removeStaleRuleFiles(locations);
  EXPECT_EQ(entriesOf(locations.temporaryDirectory), keptInTemporary);
  EXPECT_EQ(entriesOf(dropIns), (std::set<std::string>{"kavrel_wakelatch", ".other." + uuid}));
  EXPECT_EQ(contentOf(target), "untouched");
}

TEST_F(SudoersRule, RequestForAnotherUsersAccountOrNoAccountIsInvalid) {
  // bob has an account, but with id 502; carol has none. Both get the same reply.
  EXPECT_EQ(install("bob"), invalid);
  EXPECT_EQ(install("carol"), invalid);
  EXPECT_TRUE(entriesOf(dropIns).empty());
  expectNoTemporaryFile();
}

TEST_F(SudoersRule, RealAccountDatabaseDecidesByDefault) {
  // Takes the lookup of an unchanged HelperLocations in place of the table. root is used because
  // it is sure to exist with id 0.
  locations.accountUserId = HelperLocations{}.accountUserId;
  EXPECT_EQ(installSudoersRule("root", 0, locations), installed);
  EXPECT_EQ(installSudoersRule("root", client, locations), invalid);
  // Being root does not lift the rule that the account must exist.
  EXPECT_EQ(installSudoersRule("no-such-account-here", 0, locations), invalid);
}

TEST_F(SudoersRule, RemovalDeletesWhateverExistsCurrentFirst) {
  struct Case {
    const char* name;
    bool current;
    bool legacy;
  };
  for (const Case c : {Case{"neither", false, false}, Case{"current only", true, false},
                       Case{"legacy only", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    if (c.current) root.file("sudoers.d/kavrel_wakelatch", "rule", 0440);
    if (c.legacy) root.file("sudoers.d/com.kavrel.wakelatch", "rule", 0440);
    // Asked as root, whose removal does not look at the content, so the word "rule" will do
    // although it is not a rule.
    EXPECT_EQ(removeSudoersRules(0, locations), installed);
    EXPECT_TRUE(entriesOf(dropIns).empty());
  }
}

TEST_F(SudoersRule, RemovalByAUserTakesOnlyRulesNamingTheirOwnAccount) {
  const std::string alices = sudoersRuleText("alice");
  const std::string bobs = sudoersRuleText("bob");
  struct Case {
    const char* name;
    // No value means no file at that place, while an empty string means an empty file; the two
    // have different outcomes.
    std::optional<std::string> current;
    std::optional<std::string> legacy;
    StatusOutcome outcome;
  };
  // The quoted ALL is read back as the name ALL, which has no account in the table. The bare
  // "alice" lacks the space that ends the user name, so it names no one.
  const Case cases[] = {
      {"own rule", alices, std::nullopt, installed},
      {"own rule in both places", alices, alices, installed},
      {"own legacy rule", std::nullopt, alices, installed},
      {"nothing to remove", std::nullopt, std::nullopt, installed},
      {"another user's rule", bobs, std::nullopt, invalid},
      {"another user's legacy rule beside one's own", alices, bobs, invalid},
      {"a rule of a name with no account", sudoersRuleText("carol"), std::nullopt, invalid},
      {"a name in quotes, as ALL is written", sudoersRuleText("ALL"), std::nullopt, invalid},
      {"a file that is no rule", std::string("alice"), std::nullopt, invalid},
      {"an empty file", std::string(), std::nullopt, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.current) root.file("sudoers.d/kavrel_wakelatch", *c.current, 0440);
    if (c.legacy) root.file("sudoers.d/com.kavrel.wakelatch", *c.legacy, 0440);
    const std::set<std::string> before = entriesOf(dropIns);
    EXPECT_EQ(removeSudoersRules(client, locations), c.outcome);
    // A refusal leaves both files, even one's own rule beside another user's, so both have to be
    // checked before the first is deleted.
    EXPECT_EQ(entriesOf(dropIns), c.outcome.succeeded ? std::set<std::string>{} : before);
    // Clears what a refused case left; removing a path that does not exist is no error.
    std::filesystem::remove(locations.sudoersPath);
    std::filesystem::remove(locations.legacySudoersPath);
  }
}

TEST_F(SudoersRule, RemovalByAUserReadsNoLinkFolderOrPipe) {
  // The target holds alice's own rule, so following the link would make the request succeed.
  root.file("elsewhere", sudoersRuleText("alice"), 0440);
  std::filesystem::create_symlink(root.path("elsewhere"), locations.sudoersPath);
  EXPECT_EQ(removeSudoersRules(client, locations), invalid);
  EXPECT_TRUE(std::filesystem::is_symlink(locations.sudoersPath));
  std::filesystem::remove(locations.sudoersPath);

  root.folder("sudoers.d/kavrel_wakelatch/inside");
  EXPECT_EQ(removeSudoersRules(client, locations), invalid);
  std::filesystem::remove_all(locations.sudoersPath);

  // Opening a pipe for reading normally waits for a writer, and there is none, so a plain open
  // would hang the test here.
  ASSERT_EQ(mkfifo(locations.sudoersPath.c_str(), 0600), 0);
  EXPECT_EQ(removeSudoersRules(client, locations), invalid);
  EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"kavrel_wakelatch"});
  // Root may remove whatever is there.
  EXPECT_EQ(removeSudoersRules(0, locations), installed);
}

TEST(RuleUserName, IsTheFirstWordAsTheRuleWritesIt) {
  for (const char* name : {"alice", "ALL", "1.2.3.4", "Defaults", "é"}) {
    EXPECT_EQ(ruleUserName(sudoersRuleText(name)), name);
  }
  // In order: no text, no space after the name, a space before it, a quote that is never closed,
  // an empty name in quotes, and no space after the closing quote.
  for (const char* rule : {"", "alice", " alice ALL", "\"alice ALL", "\"\" ALL", "\"alice\"ALL"}) {
    EXPECT_EQ(ruleUserName(rule), std::nullopt) << rule;
  }
}

TEST_F(SudoersRule, RemovalStopsAtAFileThatCannotBeDeleted) {
  {
    SCOPED_TRACE("current cannot be deleted: legacy is not tried");
    root.folder("sudoers.d/kavrel_wakelatch/inside");
    root.file("sudoers.d/com.kavrel.wakelatch", "rule", 0440);
    EXPECT_EQ(removeSudoersRules(0, locations), notRemoved);
    EXPECT_EQ(contentOf(locations.legacySudoersPath), "rule");
    // Clears the name for the file that the next block puts there.
    std::filesystem::remove_all(locations.sudoersPath);
  }
  {
    SCOPED_TRACE("legacy cannot be deleted: current is already gone");
    root.file("sudoers.d/kavrel_wakelatch", "rule", 0440);
    // The file left by the first block has to go before a folder can take its name.
    std::filesystem::remove(locations.legacySudoersPath);
    root.folder("sudoers.d/com.kavrel.wakelatch/inside");
    EXPECT_EQ(removeSudoersRules(0, locations), notRemoved);
    EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"com.kavrel.wakelatch"});
  }
}

class Files : public ::testing::Test {
 protected:
  TemporaryFolder folder;
};

TEST_F(Files, ReplaceTakesTheNameInOneStepOnOneOrAcrossFileSystems) {
  const TemporaryFolder otherFileSystem("/dev/shm");
  const std::string target = folder.file("target", "untouched", 0644);
  // The first destination shares its folder with the source, which allows a plain rename; the
  // second needs a copy wherever /dev/shm is a file system of its own. The blocks build on each
  // other: the file placed by the first is the old file of the second.
  for (const std::string& destinationFolder : {folder.path(), otherFileSystem.path()}) {
    SCOPED_TRACE(destinationFolder);
    const std::string destination = destinationFolder + "/destination";
    {
      SCOPED_TRACE("nothing there yet");
      ASSERT_TRUE(replaceAtomically(folder.file("source", "first", 0440), destination));
      EXPECT_EQ(contentOf(destination), "first");
      EXPECT_EQ(statusOf(destination).mode, 0440u);
      EXPECT_FALSE(std::filesystem::exists(folder.path("source")));
    }
    {
      SCOPED_TRACE("an old file there");
      // A mode other than the first file's, so the check shows that it comes from the source and
      // not from the file replaced.
      ASSERT_TRUE(replaceAtomically(folder.file("source", "second", 0400), destination));
      EXPECT_EQ(contentOf(destination), "second");
      EXPECT_EQ(statusOf(destination).mode, 0400u);
    }
    {
      SCOPED_TRACE("a link there is replaced, not followed");
      std::filesystem::remove(destination);
      ASSERT_EQ(symlink(target.c_str(), destination.c_str()), 0);
      ASSERT_TRUE(replaceAtomically(folder.file("source", "third", 0440), destination));
      EXPECT_FALSE(std::filesystem::is_symlink(destination));
      EXPECT_EQ(contentOf(destination), "third");
      // Writing through the link would have changed this file.
      EXPECT_EQ(contentOf(target), "untouched");
    }
    {
      SCOPED_TRACE("a folder there stays");
      std::filesystem::remove(destination);
      std::filesystem::create_directories(destination + "/inside");
      const std::string source = folder.file("source", "fourth", 0440);
      EXPECT_FALSE(replaceAtomically(source, destination));
      // A failed replacement must not cost the source either.
      EXPECT_EQ(contentOf(source), "fourth");
      EXPECT_TRUE(std::filesystem::exists(destination + "/inside"));
      std::filesystem::remove_all(destination);
      std::filesystem::remove(source);
    }
    EXPECT_TRUE(entriesOf(destinationFolder).count("destination") == 0);
  }
  EXPECT_TRUE(entriesOf(otherFileSystem.path()).empty());
  EXPECT_EQ(entriesOf(folder.path()), std::set<std::string>{"target"});
}

// Across file systems only a regular file of a rule's size is copied; anything else stays
// where it was and nothing appears at the destination.
TEST_F(Files, MoveAcrossFileSystemsRefusesWhatIsNoSmallRegularFile) {
  const TemporaryFolder otherFileSystem("/dev/shm");
  struct stat here {
  }, there{};
  ASSERT_EQ(stat(folder.path().c_str(), &here), 0);
  ASSERT_EQ(stat(otherFileSystem.path().c_str(), &there), 0);
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  const std::string destination = otherFileSystem.path("destination");
  const std::string pipe = folder.path("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const std::string link = folder.path("link");
  // The target is a small regular file that would be accepted, so only the link itself can be the
  // reason for the refusal.
  ASSERT_EQ(symlink(folder.file("target", "rule", 0440).c_str(), link.c_str()), 0);
  // The limit is 1 << 20 = 1048576 bytes: this file is one byte over it, the next exactly at it,
  // and only the latter is moved.
  const std::string large = folder.file("large", std::string((1 << 20) + 1, 'x'), 0440);
  const std::string largest = folder.file("largest", std::string(1 << 20, 'x'), 0440);
  for (const std::string* source : {&pipe, &link, &large}) {
    SCOPED_TRACE(*source);
    EXPECT_FALSE(replaceAtomically(*source, destination));
    // Asks about the entry itself, so the link counts as present without looking at its target.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(*source)));
    EXPECT_TRUE(entriesOf(otherFileSystem.path()).empty());
  }
  EXPECT_TRUE(replaceAtomically(largest, destination));
  EXPECT_EQ(std::filesystem::file_size(destination), std::size_t{1} << 20);
}

// In a child started with some of descriptors 0 to 2 closed: each closed one is /dev/null
// afterwards and the next descriptor opened lands above them; with no descriptor to be had,
// the answer is false. The child's exit status is the verdict.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnDevNullOrReported) {
  struct stat null {};
  ASSERT_EQ(stat("/dev/null", &null), 0);
  struct Case {
    std::vector<int> closed;
    bool noDescriptorLeft = false;
  };
  const Case cases[] = {{{0}}, {{1}}, {{2}}, {{0, 2}}, {{0, 1, 2}}, {{1}, true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.closed) + (test.noDescriptorLeft ? " full" : ""));
    // Closing these descriptors in the test process would take away its own output, so each case
    // gets a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (const int fd : test.closed) close(fd);
      if (test.noDescriptorLeft) {
        // With a limit of 1 the only number that may be handed out is 0, and that one is still
        // open in this case, so no open can succeed.
        const rlimit one{1, 1};
        if (setrlimit(RLIMIT_NOFILE, &one) != 0) _exit(10);
        // The child leaves with _exit, which skips the exit handlers and output buffers inherited
        // from the test process. Each failing step has its own status, from 10 to 14, so the
        // number in the report tells which one it was.
        _exit(openMissingStandardDescriptors() ? 11 : 0);
      }
      if (!openMissingStandardDescriptors()) _exit(12);
      for (const int fd : test.closed) {
        struct stat status {};
        // The device number identifies /dev/null; being a character device is not enough, as a
        // terminal is one too.
        if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode) || status.st_rdev != null.st_rdev) {
          _exit(13);
        }
      }
      // The system hands out the lowest free number, so a result above 2 shows that 0 to 2 are all
      // taken.
      const int next = open("/dev/null", O_RDONLY | O_CLOEXEC);
      _exit(next > STDERR_FILENO ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(Files, LeftoversAreOnlyOwnRegularFilesOfOwnNames) {
  const std::string target = folder.file("target", "untouched", 0644);
  const std::string leftovers = folder.folder("leftovers");
  folder.file("leftovers/own-1", "");
  folder.file("leftovers/own-2", "", 0400);
  folder.file("leftovers/other", "");
  folder.file("leftovers/own-someone-elses", "");
  // The name matches, so only the different owner can keep this file.
  ASSERT_EQ(chown(folder.path("leftovers/own-someone-elses").c_str(), geteuid() + 1, 0), 0);
  ASSERT_EQ(symlink(target.c_str(), folder.path("leftovers/own-link").c_str()), 0);
  folder.folder("leftovers/own-folder/inside");
  ASSERT_EQ(mkfifo(folder.path("leftovers/own-pipe").c_str(), 0600), 0);
  // The caller decides which names are its own; the checks for owner and file type are left to
  // removeOwnLeftovers.
  const auto own = [](std::string_view name) { return name.starts_with("own-"); };
  removeOwnLeftovers(leftovers, own);
  EXPECT_EQ(entriesOf(leftovers), (std::set<std::string>{"other", "own-someone-elses", "own-link",
                                                         "own-folder", "own-pipe"}));
  EXPECT_TRUE(std::filesystem::exists(folder.path("leftovers/own-folder/inside")));
  EXPECT_EQ(contentOf(target), "untouched");

  // The folder may be reached through a link, as /tmp is.
  folder.file("leftovers/own-3", "");
  // A link to the folder itself is followed, unlike the links found inside it.
  ASSERT_EQ(symlink(leftovers.c_str(), folder.path("link-to-leftovers").c_str()), 0);
  removeOwnLeftovers(folder.path("link-to-leftovers"), own);
  EXPECT_EQ(entriesOf(leftovers).count("own-3"), 0u);
  // A folder that does not exist has to be tolerated; the call only needs to return.
  removeOwnLeftovers(folder.path("missing"), own);
}

}  // namespace
}  // namespace kavrel::helper
