// The codesign tool, run as a program: what it prints and how it exits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/codesign/testing.h"

namespace kavrel::codesign {
namespace {

using ::testing::HasSubstr;
using testing::ToolResult;

// Runs the built tool as a separate process against real files. The folder and the test identities
// are made once and shared by the whole suite, while each test works on its own fresh copy of the
// peer program, so no test sees a signature left by another.
class CodesignTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both objects are assigned before the assertion, so the teardown can delete them even if
    // making the identities fails.
    directory_ = new testing::TemporaryFolder;
    identities_ = new testing::TestIdentities;
    ASSERT_TRUE(testing::makeTestIdentities(directory_->path(), "TOOLTEAM01", *identities_));
  }
  static void TearDownTestSuite() {
    delete identities_;
    delete directory_;
  }

  void SetUp() override {
    // The copy is named after the running test, which keeps the tests apart in the shared folder.
    // It starts unsigned, and the unsigned-file cases below count on that.
    program_ = directory_->path(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(testing::copyFile(KAVREL_TEST_PEER, program_));
  }

  static ToolResult codesign(const std::vector<std::string>& arguments) {
    return testing::run(KAVREL_CODESIGN_TOOL, arguments);
  }
  // Signs this test's program. The extra arguments go before the file name, where a caller can add
  // --force or --options.
  ToolResult sign(const testing::IdentityFiles& identity, const std::string& identifier,
                  const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments{"--sign",       identity.key,   "--chain",
                                       identity.chain, "--identifier", identifier};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(program_);
    return codesign(arguments);
  }

  static inline testing::TemporaryFolder* directory_ = nullptr;
  static inline testing::TestIdentities* identities_ = nullptr;
  std::string program_;
};

TEST_F(CodesignTool, SignsVerifiesAndDisplays) {
  ToolResult signing = sign(identities_->team, "com.tamsel.kavrel.wakelatch");
  // Fatal on failure, because the later steps mean nothing on an unsigned file; stderr is shown as
  // the reason.
  ASSERT_EQ(signing.status, 0) << signing.err;
  EXPECT_EQ(signing.out, "");

  // Joins three conditions with "and", so the verification below passes only if the anchor, the
  // identifier and the leaf's team all match.
  const std::string requirement =
      "anchor apple generic and identifier \"com.tamsel.kavrel.wakelatch\" and "
      "certificate leaf[subject.OU] = \"TOOLTEAM01\"";
  ToolResult verified =
      codesign({"--verify", "--anchors", identities_->anchor, "-R", requirement, program_});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, program_ + ": valid on disk\n");

  ToolResult shown = codesign({"--display", program_});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("Executable=" + program_ + "\n"));
  EXPECT_THAT(shown.out, HasSubstr("Identifier=com.tamsel.kavrel.wakelatch\n"));
  // One joined string checks the order as well as the names: the leaf comes first, its issuer
  // next, and no further Authority line stands before the team.
  EXPECT_THAT(shown.out, HasSubstr("Authority=Test Developer (TOOLTEAM01)\n"
                                   "Authority=Test Code Signing CA\n"
                                   "TeamIdentifier="));
  EXPECT_THAT(shown.out, HasSubstr("TeamIdentifier=TOOLTEAM01\n"));
  // The expected size is that of the original, unsigned peer, so the signature's own bytes must
  // not be counted.
  EXPECT_THAT(shown.out, HasSubstr("CodeSize=" +
                                   std::to_string(std::filesystem::file_size(KAVREL_TEST_PEER))));
}

TEST_F(CodesignTool, SignsWithTheHardenedRuntimeWhenAsked) {
  // Gives a baseline without the flag. It also leaves the program signed, which is why the signing
  // in the loop needs --force from its first pass.
  ASSERT_EQ(sign(identities_->team, "com.example.plain").status, 0);
  EXPECT_THAT(codesign({"-d", program_}).out, HasSubstr("CodeDirectory flags=0x0(none)\n"));
  for (const char* option : {"-o", "--options"}) {
    ToolResult signing =
        sign(identities_->team, "com.example.hardened", {"--force", option, "runtime"});
    ASSERT_EQ(signing.status, 0) << signing.err;
    EXPECT_THAT(codesign({"-d", program_}).out,
                HasSubstr("CodeDirectory flags=0x10000(runtime)\n"));
    // This verifies the file on disk only. The demand that hardened code also run protected
    // applies to a running process, so it plays no part here.
    ToolResult verified = codesign({"--verify", "--anchors", identities_->anchor, program_});
    EXPECT_EQ(verified.status, 0) << verified.err;
  }
  // Re-signing without the option takes the flag away.
  ASSERT_EQ(sign(identities_->team, "com.example.plain", {"--force"}).status, 0);
  // The flags come from the latest signing alone and are not merged with those of the signature it
  // replaced.
  EXPECT_THAT(codesign({"-d", program_}).out, HasSubstr("CodeDirectory flags=0x0(none)\n"));
}

TEST_F(CodesignTool, DisplaysAMissingTeam) {
  // An identity without a team can still sign; the tool then prints "not set" in place of the
  // missing value.
  ASSERT_EQ(sign(identities_->noTeam, "com.example.noteam").status, 0);
  EXPECT_THAT(codesign({"-d", program_}).out, HasSubstr("TeamIdentifier=not set\n"));
}

TEST_F(CodesignTool, ReplacesASignatureOnlyWhenForced) {
  ASSERT_EQ(sign(identities_->team, "com.example.one").status, 0);
  ToolResult again = sign(identities_->team, "com.example.two");
  EXPECT_EQ(again.status, 1);
  // The whole of stderr is compared: the message starts with the file's path and has no
  // "codesign:" in front.
  EXPECT_EQ(again.err, program_ + ": is already signed\n");
  ASSERT_EQ(sign(identities_->team, "com.example.two", {"--force"}).status, 0);
  EXPECT_THAT(codesign({"-d", program_}).out, HasSubstr("Identifier=com.example.two\n"));
}

struct Failure {
  const char* name;
  int status;
  const char* message;  // the whole of stderr, with FILE for the program's path
};

TEST_F(CodesignTool, ReportsFailuresClearly) {
  const std::string missing = directory_->path("missing");
  const std::string garbageKey = directory_->path("garbage.key");
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the tool reads it.
  std::ofstream(garbageKey) << "not a key\n";
  const std::string signedCopy = directory_->path("signed-copy");
  // Signed by another team whose chain ends at the same anchor. The requirement case below can
  // therefore fail on the team alone and give 3 rather than 1.
  ASSERT_TRUE(testing::signedCopy(KAVREL_TEST_PEER, signedCopy, identities_->otherTeam,
                                  "com.example.other"));
  const std::string teamRequirement = "certificate leaf[subject.OU] = \"TOOLTEAM01\"";

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  // Each row gives a full command line, the exit status and the exact stderr, so a change in the
  // wording of a message fails here.
  const std::vector<Case> cases = {
      {"verify a missing file",
       {"--verify", "--anchors", identities_->anchor, missing},
       1,
       missing + ": the code could not be opened\n"},
      {"display a missing file",
       {"--display", missing},
       1,
       missing + ": the code could not be opened\n"},
      {"sign a missing file",
       {"-s", identities_->team.key, "--chain", identities_->team.chain, "-i", "a.b", missing},
       1,
       missing + ": No such file or directory\n"},
      {"verify an unsigned file",
       {"--verify", "--anchors", identities_->anchor, program_},
       1,
       program_ + ": code object is not signed at all\n"},
      {"display an unsigned file",
       {"--display", program_},
       1,
       program_ + ": code object is not signed at all\n"},
      {"a key that is no key",
       {"-s", garbageKey, "--chain", identities_->team.chain, "-i", "a.b", program_},
       1,
       "codesign: " + garbageKey + ": not a usable private key\n"},
      {"a missing key",
       {"-s", missing, "--chain", identities_->team.chain, "-i", "a.b", program_},
       1,
       "codesign: " + missing + ": cannot read the key\n"},
      {"a key of another certificate",
       {"-s", identities_->otherTeam.key, "--chain", identities_->team.chain, "-i", "a.b",
        program_},
       1,
       "codesign: " + identities_->otherTeam.key +
           ": the key does not belong to the first certificate of " + identities_->team.chain +
           "\n"},
      {"a bad identifier",
       {"-s", identities_->team.key, "--chain", identities_->team.chain, "-i", "a b", program_},
       1,
       "'a b' is not a valid identifier (1 to 255 printable characters, no spaces)\n"},
      {"a chain at another root",
       {"--verify", "--anchors", identities_->anchor, directory_->path("signed-other-root")},
       1,
       directory_->path("signed-other-root") +
           ": the signing certificate does not chain to a trusted anchor\n"},
      {"a requirement not met",
       {"--verify", "--anchors", identities_->anchor, "-R", teamRequirement, signedCopy},
       3,
       signedCopy + ": the code does not satisfy the requirement\n"},
      {"missing anchors",
       {"--verify", "--anchors", missing, signedCopy},
       1,
       missing + ": the trust anchors cannot be read\n"},
  };
  // The table above only names this file; it has to exist before the loop runs the tool on it.
  ASSERT_TRUE(testing::signedCopy(KAVREL_TEST_PEER, directory_->path("signed-other-root"),
                                  identities_->otherRoot, "com.example.root"));
  for (const Case& c : cases) {
    ToolResult result = codesign(c.arguments);
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    // A failure must leave stdout empty, so a caller reading the output never takes an error for a
    // result.
    EXPECT_EQ(result.out, "") << c.name;
  }
}

TEST_F(CodesignTool, RefusesBadUsage) {
  // Most of these are refused while the command line is parsed, before a file is opened. The last
  // one parses, but its requirement text is incomplete; that too counts as bad usage, and it is
  // found before the default anchors are read.
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {},
           {program_},
           {"--verify"},
           {"--sign", identities_->team.key, program_},
           {"--sign", identities_->team.key, "--chain", identities_->team.chain, program_},
           {"--verify", "--display", program_},
           {"--display", "-R", "anchor apple generic", program_},
           {"--verify", "--force", program_},
           {"--verify", "--options", "runtime", program_},
           {"--sign", identities_->team.key, "--chain", identities_->team.chain, "-i", "a.b", "-o",
            "library", program_},
           {"--sign", identities_->team.key, "--chain", identities_->team.chain, "-i", "a.b", "-o",
            "runtime,", program_},
           {"--frobnicate", program_},
           {"--verify", "-R"},
           {"--verify", "-R", "identifier", program_},
       }) {
    ToolResult result = codesign(arguments);
    // Printing the argument list tells which row failed, since these have no names.
    EXPECT_EQ(result.status, 2) << ::testing::PrintToString(arguments);
    EXPECT_THAT(result.err, HasSubstr("usage: codesign")) << ::testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace kavrel::codesign
