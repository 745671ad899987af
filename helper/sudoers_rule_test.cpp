#include "helper/sudoers_rule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "helper/files.h"
#include "helper/test_folder.h"

namespace kavrel::helper {

void PrintTo(const StatusOutcome& outcome, std::ostream* out) {
  *out << (outcome.succeeded ? "true" : "false") << ", " << outcome.message.value_or("(none)");
}

namespace {

using testing::contentOf;
using testing::entriesOf;
using testing::TemporaryFolder;

constexpr uid_t client = 501;
const StatusOutcome installed{true, std::nullopt};
const StatusOutcome invalid{false, std::string(replies::installInvalid)};
const StatusOutcome notValid{false, std::string(replies::validationFailed)};
const StatusOutcome notInstalled{false, std::string(replies::installFailed)};
const StatusOutcome notRemoved{false, std::string(replies::removeFailed)};

struct Status {
  mode_t mode;
  uid_t owner;
  gid_t group;
};
Status statusOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return {status.st_mode & 07777, status.st_uid, status.st_gid};
}

// A temporary rule folder and drop-in folder, the real visudo, and an account table in
// which every listed name belongs to the given user id.
class SudoersRule : public ::testing::Test {
 protected:
  SudoersRule() {
    locations.temporaryDirectory = root.folder("tmp");
    dropIns = root.folder("sudoers.d");
    locations.sudoersPath = dropIns + "/kavrel_wakelatch";
    locations.legacySudoersPath = dropIns + "/com.kavrel.wakelatch";
    locations.accountUserId = [this](const std::string& name) -> std::optional<uid_t> {
      const auto found = accounts.find(name);
      if (found == accounts.end()) return std::nullopt;
      return found->second;
    };
  }

  StatusOutcome install(const std::string& name) {
    return installSudoersRule(name, client, locations);
  }

  void expectNoTemporaryFile() { EXPECT_TRUE(entriesOf(locations.temporaryDirectory).empty()); }

  TemporaryFolder root;
  std::string dropIns;
  HelperLocations locations;
  std::map<std::string, uid_t> accounts{{"alice", client}, {"bob", 502}};
};

TEST_F(SudoersRule, InstallWritesExactlyTheRuleRootOwnedAndReadOnly) {
  accounts["Jörg"] = client;
  for (const std::string name : {"alice", "Jörg"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(install(name), installed);
    const std::string content = contentOf(locations.sudoersPath);
    EXPECT_EQ(content, name +
                           " ALL=(root) NOPASSWD: /usr/bin/pmset -a disablesleep 0, /usr/bin/pmset "
                           "-a disablesleep 1");
    EXPECT_EQ(content.size(), name.size() + 88);
    const Status status = statusOf(locations.sudoersPath);
    EXPECT_EQ(status.mode, 0440u);
    EXPECT_EQ(status.owner, 0u);
    EXPECT_EQ(status.group, 0u);
    expectNoTemporaryFile();
    EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"kavrel_wakelatch"});
  }
}

TEST_F(SudoersRule, InstallReplacesTheRuleAndDeletesTheLegacyOne) {
  root.file("sudoers.d/kavrel_wakelatch", "bob ALL=(ALL) ALL\n", 0644);
  root.file("sudoers.d/com.kavrel.wakelatch", "alice ALL=(ALL) ALL\n", 0440);
  ASSERT_EQ(install("alice"), installed);
  EXPECT_EQ(contentOf(locations.sudoersPath), sudoersRuleText("alice"));
  EXPECT_EQ(statusOf(locations.sudoersPath).mode, 0440u);
  EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"kavrel_wakelatch"});
}

TEST_F(SudoersRule, RejectedRuleChangesNoDropInAndLeavesNoTemporaryFile) {
  // A safe name that sudoers reads as a keyword, so visudo rejects the rule.
  accounts["Defaults"] = client;
  root.file("sudoers.d/kavrel_wakelatch", "old rule", 0440);
  root.file("sudoers.d/com.kavrel.wakelatch", "legacy rule", 0440);
  EXPECT_EQ(install("Defaults"), notValid);
  EXPECT_EQ(contentOf(locations.sudoersPath), "old rule");
  EXPECT_EQ(contentOf(locations.legacySudoersPath), "legacy rule");
  EXPECT_EQ(entriesOf(dropIns),
            (std::set<std::string>{"kavrel_wakelatch", "com.kavrel.wakelatch"}));
  expectNoTemporaryFile();
}

TEST_F(SudoersRule, ValidatorThatCannotRunCountsAsRejection) {
  locations.visudo = root.path("no-visudo");
  EXPECT_EQ(install("alice"), notValid);
  EXPECT_TRUE(entriesOf(dropIns).empty());
  expectNoTemporaryFile();
}

TEST_F(SudoersRule, ValidatorSeesTheTemporaryRuleAsItWillBeInstalled) {
  // The fake validator records the path it was given and that file's bytes and mode.
  const std::string record = root.path("record");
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
  ASSERT_EQ(recorded.rfind(prefix, 0), 0u) << recorded;
  const std::string uuid = recorded.substr(prefix.size(), 36);
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-');
    } else {
      EXPECT_TRUE(isdigit(uuid[i]) || (uuid[i] >= 'A' && uuid[i] <= 'F')) << uuid;
    }
  }
  EXPECT_EQ(uuid[14], '4') << "a version 4 UUID";
  EXPECT_EQ(recorded.substr(prefix.size() + 36), "\n440 0 0\n" + sudoersRuleText("alice"));
}

TEST_F(SudoersRule, FailureToWriteOrMoveIsReportedAndCleanedUp) {
  root.file("sudoers.d/com.kavrel.wakelatch", "legacy rule", 0440);
  {
    SCOPED_TRACE("temporary folder missing");
    HelperLocations broken = locations;
    broken.temporaryDirectory = root.path("missing");
    EXPECT_EQ(installSudoersRule("alice", client, broken), notInstalled);
    EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"com.kavrel.wakelatch"});
  }
  {
    SCOPED_TRACE("something that cannot be deleted is at the destination");
    root.folder("sudoers.d/kavrel_wakelatch/inside");
    EXPECT_EQ(install("alice"), notInstalled);
    expectNoTemporaryFile();
    EXPECT_EQ(contentOf(locations.legacySudoersPath), "legacy rule");
  }
}

TEST_F(SudoersRule, InstallAcrossFileSystemsGivesTheSameFile) {
  const TemporaryFolder otherFileSystem("/dev/shm");
  struct stat here {
  }, there{};
  ASSERT_EQ(stat(dropIns.c_str(), &here), 0);
  ASSERT_EQ(stat(otherFileSystem.path().c_str(), &there), 0);
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  locations.temporaryDirectory = otherFileSystem.path();
  ASSERT_EQ(install("alice"), installed);
  EXPECT_EQ(contentOf(locations.sudoersPath), sudoersRuleText("alice"));
  const Status status = statusOf(locations.sudoersPath);
  EXPECT_EQ(status.mode, 0440u);
  EXPECT_EQ(status.owner, 0u);
  EXPECT_EQ(status.group, 0u);
  EXPECT_TRUE(entriesOf(otherFileSystem.path()).empty());
  EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"kavrel_wakelatch"});
}

TEST_F(SudoersRule, RequestMustNameASafeNameOfTheClientsOwnAccount) {
  // Every name below belongs to the client in the account table, so only the name rule
  // can refuse it.
  const std::string letters128(128, 'a');
  for (const std::string& name :
       {std::string(), letters128 + "a", std::string("al ice"), std::string("alice@host"),
        std::string("a+b"), std::string("../alice"), std::string("alice\n"), std::string("al,ice"),
        std::string("ali\0ce", 6), std::string(".\u0301")}) {
    SCOPED_TRACE(name);
    accounts[name] = client;
    EXPECT_EQ(install(name), invalid);
  }
  EXPECT_TRUE(entriesOf(dropIns).empty());
  expectNoTemporaryFile();

  for (const std::string& name : {letters128, std::string("e\u0301"), std::string("дарья"),
                                  std::string("٣user"), std::string("-._")}) {
    SCOPED_TRACE(name);
    accounts[name] = client;
    EXPECT_EQ(install(name), installed);
    EXPECT_EQ(contentOf(locations.sudoersPath), sudoersRuleText(name));
  }
}

TEST_F(SudoersRule, RequestForAnotherUsersAccountOrNoAccountIsInvalid) {
  EXPECT_EQ(install("bob"), invalid);
  EXPECT_EQ(install("carol"), invalid);
  EXPECT_TRUE(entriesOf(dropIns).empty());
  expectNoTemporaryFile();
}

TEST_F(SudoersRule, RealAccountDatabaseDecidesByDefault) {
  locations.accountUserId = HelperLocations{}.accountUserId;
  EXPECT_EQ(installSudoersRule("root", 0, locations), installed);
  EXPECT_EQ(installSudoersRule("root", client, locations), invalid);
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
    EXPECT_EQ(removeSudoersRules(locations), installed);
    EXPECT_TRUE(entriesOf(dropIns).empty());
  }
}

TEST_F(SudoersRule, RemovalStopsAtAFileThatCannotBeDeleted) {
  {
    SCOPED_TRACE("current cannot be deleted: legacy is not tried");
    root.folder("sudoers.d/kavrel_wakelatch/inside");
    root.file("sudoers.d/com.kavrel.wakelatch", "rule", 0440);
    EXPECT_EQ(removeSudoersRules(locations), notRemoved);
    EXPECT_EQ(contentOf(locations.legacySudoersPath), "rule");
    std::filesystem::remove_all(locations.sudoersPath);
  }
  {
    SCOPED_TRACE("legacy cannot be deleted: current is already gone");
    root.file("sudoers.d/kavrel_wakelatch", "rule", 0440);
    std::filesystem::remove(locations.legacySudoersPath);
    root.folder("sudoers.d/com.kavrel.wakelatch/inside");
    EXPECT_EQ(removeSudoersRules(locations), notRemoved);
    EXPECT_EQ(entriesOf(dropIns), std::set<std::string>{"com.kavrel.wakelatch"});
  }
}

class Files : public ::testing::Test {
 protected:
  TemporaryFolder folder;
};

TEST_F(Files, AtomicWriteNeverReplacesOrFollowsWhatIsThere) {
  const std::string existing = folder.file("existing", "keep", 0644);
  const std::string target = folder.file("target", "untouched", 0644);
  ASSERT_EQ(symlink(target.c_str(), folder.path("link").c_str()), 0);
  EXPECT_FALSE(writeFileAtomically(existing, "new", 0440, 0, 0));
  EXPECT_FALSE(writeFileAtomically(folder.path("link"), "new", 0440, 0, 0));
  EXPECT_EQ(contentOf(existing), "keep");
  EXPECT_EQ(contentOf(target), "untouched");
  EXPECT_EQ(entriesOf(folder.path()), (std::set<std::string>{"existing", "target", "link"}));

  ASSERT_TRUE(writeFileAtomically(folder.path("new"), "content", 0440, 0, 0));
  EXPECT_EQ(contentOf(folder.path("new")), "content");
  EXPECT_EQ(statusOf(folder.path("new")).mode, 0440u);
}

TEST_F(Files, MoveNeverReplacesOnOneOrAcrossFileSystems) {
  const TemporaryFolder otherFileSystem("/dev/shm");
  for (const std::string& destinationFolder : {folder.path(), otherFileSystem.path()}) {
    SCOPED_TRACE(destinationFolder);
    const std::string source = folder.file("source", "moved", 0440);
    const std::string destination = destinationFolder + "/destination";
    const std::string occupied = destinationFolder + "/occupied";
    std::ofstream(occupied) << "someone else's";
    EXPECT_FALSE(moveWithoutReplacing(source, occupied));
    EXPECT_EQ(contentOf(occupied), "someone else's");
    EXPECT_EQ(contentOf(source), "moved");

    ASSERT_TRUE(moveWithoutReplacing(source, destination));
    EXPECT_EQ(contentOf(destination), "moved");
    EXPECT_EQ(statusOf(destination).mode, 0440u);
    EXPECT_FALSE(std::filesystem::exists(source));
    EXPECT_EQ(entriesOf(destinationFolder).count("destination"), 1u);
    std::filesystem::remove(destination);
    std::filesystem::remove(occupied);
  }
  EXPECT_TRUE(entriesOf(otherFileSystem.path()).empty());
}

}  // namespace
}  // namespace kavrel::helper
