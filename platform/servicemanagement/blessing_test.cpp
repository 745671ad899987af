/*
 * Tests the blessing rules against the helper the build produced, and the blessing tool as a real
 * process. The rule tests read the helper's lists once, alter copies of them and pass these to
 * checkBlessing with an app's Info.plist made here. Signatures are not verified: signedAs and
 * judgedAs supply RequirementCheck functions that answer from given facts or with a fixed status.
 * The other tests cover the job file, labels, the prompt, the verdict format and the error texts.
 */
#include "platform/servicemanagement/blessing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "build_settings.h"
#include "platform/posix/process.h"
#include "platform/servicemanagement/blessing_errors.h"

namespace kavrel::servicemanagement {
namespace {

// Has to equal the built helper's CFBundleIdentifier and its job's Label, or checkBlessing stops
// at its first comparisons and the later branches go untested.
constexpr std::string_view label = "com.kavrel.app.helper";
// Taken from the build settings and used both in the app's requirement and in the pretended
// signatures, so the cases hold for whichever team is configured, provided it is not the
// "OTHERTEAM1" used below.
const std::string team(build::teamIdentifier);

// A path that cannot be opened gives an empty string, not an error, so a wrong build path shows up
// later as a helper that cannot be read.
std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

plist::Value dictionary() {
  plist::Value value;
  value.type = plist::Value::Type::dictionary;
  return value;
}

// An app's Info.plist admitting, for `label`, what `requirement` says.
plist::Value appInfo(const std::string& requirement) {
  plist::Value executables = dictionary();
  executables.set(std::string(label), plist::Value::string(requirement));
  plist::Value info = dictionary();
  info.set("CFBundleIdentifier", plist::Value::string("com.tamsel.kavrel.wakelatch"));
  // Must stay the last entry set: the case without SMPrivilegedExecutables removes it with
  // pop_back.
  info.set("SMPrivilegedExecutables", executables);
  return info;
}

// The identifier and the unit are separate conditions, so a helper with the right identifier but
// another team, or none, still fails.
std::string helperRequirement(const std::string& forTeam) {
  return "anchor apple generic and identifier \"com.kavrel.app.helper\" and "
         "certificate leaf[subject.OU] = \"" +
         forTeam + "\"";
}

// Requirements judged against the facts of a verified signature.
RequirementCheck signedAs(std::string identifier, std::optional<std::string> unit) {
  // The returned function owns its strings, because it is called long after the parameters are
  // gone.
  return
      [identifier = std::move(identifier), unit = std::move(unit)](const codesign::Requirement& r) {
        codesign::RequirementSubject subject{identifier, std::nullopt, true};
        // With no unit the subject names none, so a requirement on subject.OU is not met. That is
        // how the "helper without a team" case is refused.
        if (unit) subject.leafOrganizationalUnit = *unit;
        return r.isSatisfiedBy(subject) ? codesign::Status::success
                                        : codesign::Status::requirementFailed;
      };
}

// Ignores the requirement, which makes it possible to reach the branches of judge that signedAs
// cannot, such as a broken signature or a process that has gone.
RequirementCheck judgedAs(codesign::Status status) {
  return [status](const codesign::Requirement&) { return status; };
}

HelperDescription builtHelper() {
  HelperDescription helper;
  const Verdict read = readHelperDescription(contentOf(KAVREL_HELPER_EXECUTABLE), helper);
  // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. After a
  // failed read the calling test goes on with an incomplete description.
  EXPECT_TRUE(read) << read.reason;
  return helper;
}

TEST(Blessing, ReadsTheBuiltHelpersLists) {
  const HelperDescription helper = builtHelper();
  EXPECT_EQ(helper.bundleIdentifier, label);
  EXPECT_EQ(helper.authorizedClients,
            (std::vector<std::string>{"identifier \"com.tamsel.kavrel\"",
                                      "identifier \"com.tamsel.kavrel.wakelatch\""}));
  // Stops the test here if the key is absent, since the next line dereferences the same lookup.
  ASSERT_NE(helper.job.find("Label"), nullptr);
  EXPECT_EQ(helper.job.find("Label")->text, label);
}

TEST(Blessing, AHelperWithoutListsIsAnInvalidList) {
  HelperDescription helper;
  // The first input is a program without the two lists, the second no executable at all. Both must
  // end in the same code, and only the reason text may tell them apart.
  EXPECT_EQ(readHelperDescription(contentOf(KAVREL_PLAIN_PROGRAM), helper).code,
            kSMErrorInvalidPlist);
  EXPECT_EQ(readHelperDescription("not an executable", helper).code, kSMErrorInvalidPlist);
}

// Starting from a combination that is admitted, each case changes one input, so an unexpected code
// points to one branch of checkBlessing.
TEST(Blessing, EachListMustAdmitTheOthersCode) {
  const HelperDescription helper = builtHelper();
  HelperDescription otherIdentifier = helper;
  otherIdentifier.bundleIdentifier = "com.kavrel.other";
  HelperDescription otherJobLabel = helper;
  otherJobLabel.job.set("Label", plist::Value::string("com.kavrel.other"));
  HelperDescription noClients = helper;
  noClients.authorizedClients.clear();
  HelperDescription badClient = helper;
  // The closing quote is missing on purpose. As this is the only client, nothing is left to join
  // and the helper admits nobody.
  badClient.authorizedClients = {"identifier \"com.tamsel.kavrel.wakelatch"};
  HelperDescription oneBadClient = helper;
  // Placed in front so that the loop has to pass over it and carry on. The joined requirement is
  // then (identifier "com.tamsel.kavrel") or (identifier "com.tamsel.kavrel.wakelatch"), which the
  // app meets through its second half.
  oneBadClient.authorizedClients.insert(oneBadClient.authorizedClients.begin(), "identifier (");
  plist::Value noExecutables = appInfo(helperRequirement(team));
  noExecutables.dictionary.pop_back();
  plist::Value wrongType = dictionary();
  wrongType.set("SMPrivilegedExecutables", plist::Value::string("x"));

  const RequirementCheck app = signedAs("com.tamsel.kavrel.wakelatch", team);
  const RequirementCheck theHelper = signedAs(std::string(label), team);
  const struct {
    const char* name;
    HelperDescription helper;
    plist::Value info;
    // This and the next field share a type, so swapping them in a case would still compile. Their
    // order follows the parameters of checkBlessing: the app, then the helper.
    RequirementCheck app;
    RequirementCheck helperCode;
    long code;
  } cases[] = {
      {"both admit", helper, appInfo(helperRequirement(team)), app, theHelper, 0},
      {"the main app may bless too", helper, appInfo(helperRequirement(team)),
       signedAs("com.tamsel.kavrel", team), theHelper, 0},
      {"helper identifier is not the label", otherIdentifier, appInfo(helperRequirement(team)), app,
       theHelper, kSMErrorInvalidPlist},
      {"job label is not the label", otherJobLabel, appInfo(helperRequirement(team)), app,
       theHelper, kSMErrorInvalidPlist},
      {"app identifier not admitted", helper, appInfo(helperRequirement(team)),
       signedAs("com.tamsel.other", team), theHelper, kSMErrorInvalidSignature},
      {"helper admits nobody", noClients, appInfo(helperRequirement(team)), app, theHelper,
       kSMErrorInvalidSignature},
      {"helper's requirement does not compile", badClient, appInfo(helperRequirement(team)), app,
       theHelper, kSMErrorInvalidSignature},
      {"a client that does not compile admits nobody, the others still do", oneBadClient,
       appInfo(helperRequirement(team)), app, theHelper, 0},
      {"helper of another team", helper, appInfo(helperRequirement(team)), app,
       signedAs(std::string(label), "OTHERTEAM1"), kSMErrorInvalidSignature},
      {"helper without a team", helper, appInfo(helperRequirement(team)), app,
       signedAs(std::string(label), std::nullopt), kSMErrorInvalidSignature},
      {"app names another helper identifier", helper, appInfo("identifier \"com.kavrel.other\""),
       app, theHelper, kSMErrorInvalidSignature},
      {"app has no SMPrivilegedExecutables", helper, noExecutables, app, theHelper,
       kSMErrorInvalidSignature},
      {"SMPrivilegedExecutables is no dictionary", helper, wrongType, app, theHelper,
       kSMErrorInvalidSignature},
      {"app's requirement does not compile", helper, appInfo("identifier ("), app, theHelper,
       kSMErrorInvalidSignature},
      {"helper not validly signed", helper, appInfo(helperRequirement(team)), app,
       judgedAs(codesign::Status::signatureFailed), kSMErrorInvalidSignature},
      {"app not validly signed", helper, appInfo(helperRequirement(team)),
       judgedAs(codesign::Status::guestInvalid), theHelper, kSMErrorInvalidSignature},
      {"app gone meanwhile", helper, appInfo(helperRequirement(team)),
       judgedAs(codesign::Status::noSuchCode), theHelper, kSMErrorInternalFailure},
  };
  for (const auto& c : cases) {
    const Verdict verdict = checkBlessing(label, c.helper, c.info, c.app, c.helperCode);
    EXPECT_EQ(verdict.code, c.code) << c.name << ": " << verdict.reason;
  }
  // The entry for another label admits nothing here.
  EXPECT_EQ(checkBlessing("com.kavrel.other", otherIdentifier, appInfo(helperRequirement(team)),
                          app, theHelper)
                .code,
            kSMErrorInvalidPlist);
}

TEST(Blessing, TheJobIsTheEmbeddedOneWithItsProgram) {
  const HelperDescription helper = builtHelper();
  std::string job;
  ASSERT_TRUE(jobPropertyList(helper, "/Library/PrivilegedHelperTools/com.kavrel.app.helper", job));
  // The comparison is byte for byte, so helper/launchd.plist has to be laid out as plist::write
  // lays it out, tabs and line ends included.
  std::string expected = contentOf(std::string(KAVREL_SOURCE_DIR) + "/helper/launchd.plist");
  // Program is expected as the last key of the dictionary. If the closing tags are not found, find
  // returns npos and insert throws, which fails the test.
  expected.insert(expected.find("</dict>\n</plist>"),
                  "\t<key>Program</key>\n"
                  "\t<string>/Library/PrivilegedHelperTools/com.kavrel.app.helper</string>\n");
  EXPECT_EQ(job, expected);
  HelperDescription refused = helper;
  // A job for a named user serves as one that launchd's parser refuses, which shows that the
  // description is really parsed and not merely written.
  refused.job.set("UserName", plist::Value::string("alice"));
  EXPECT_EQ(jobPropertyList(refused, "/Library/PrivilegedHelperTools/x", job).code,
            kSMErrorInvalidPlist);
}

TEST(Blessing, LabelsAreSafeFileNames) {
  for (const char* good : {"com.kavrel.app.helper", "a", "A-b_c.9"}) {
    EXPECT_TRUE(isValidBlessLabel(good)) << good;
  }
  // These are std::string and not char pointers for the sake of the last one: without its explicit
  // length, "a\0b" would end at the NUL and become "a", a valid label. The 256 letters are one
  // more than the limit.
  for (const std::string& bad :
       std::vector<std::string>{"", ".hidden", "..", "a/b", "a b", "a\nb", "caf\u00e9",
                                std::string(256, 'a'), std::string("a\0b", 3)}) {
    EXPECT_FALSE(isValidBlessLabel(bad)) << bad;
  }
}

TEST(Blessing, ThePromptCarriesTheAppsName) {
  EXPECT_EQ(passwordPrompt("Kavrel Wakelatch"),
            "Kavrel Wakelatch is trying to install a new helper tool.");
  // sudo expands %-escapes in its prompt; the name's own are doubled.
  EXPECT_EQ(passwordPrompt("100%u"), "100%%u is trying to install a new helper tool.");
  // The input has a single '%', as the prompt looks once sudo has expanded it. The two functions
  // are therefore not direct inverses: passwordPrompt's own output would give "100%%u" here.
  EXPECT_EQ(appNameOfPrompt("100%u is trying to install a new helper tool."), "100%u");
  EXPECT_EQ(appNameOfPrompt("[sudo] password for alice: "), std::nullopt);
  EXPECT_EQ(appNameOfPrompt(" is trying to install a new helper tool."), std::nullopt);
}

TEST(Blessing, TheToolsVerdictCannotBeTakenForSudosFailure) {
  EXPECT_EQ(verdictLine(0), "blesshelper verdict 0\n");
  EXPECT_EQ(verdictExitStatus(0), 0);
  EXPECT_EQ(verdictExitStatus(kSMErrorInvalidSignature), 103);
  // Codes 1 and 11 come with matching statuses, 101 and 111, and fail only because they lie just
  // outside the known range, while 10 is its upper end. "03" has the right value and status but is
  // not the canonical spelling.
  const struct {
    std::string output;
    int status;
    std::optional<long> code;
  } cases[] = {
      {"blesshelper verdict 0\n", 0, 0},
      {"blesshelper verdict 3\n", 103, 3},
      {"blesshelper verdict 10\n", 110, 10},
      {"", 1, std::nullopt},
      {"blesshelper verdict 0\n", 1, std::nullopt},
      {"blesshelper verdict 3\n", 1, std::nullopt},
      {"blesshelper verdict 1\n", 101, std::nullopt},
      {"blesshelper verdict 11\n", 111, std::nullopt},
      {"blesshelper verdict 03\n", 103, std::nullopt},
      {"blesshelper verdict 3", 103, std::nullopt},
      {"blesshelper verdict 3\nblesshelper verdict 0\n", 103, std::nullopt},
      {"x blesshelper verdict 0\n", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseVerdict(c.output, c.status), c.code) << c.output << " " << c.status;
  }
}

TEST(Blessing, ErrorsAreWordedAsThePlatformWordsThem) {
  for (long code : {kSMErrorInternalFailure, kSMErrorInvalidSignature, kSMErrorAuthorizationFailure,
                    kSMErrorJobPlistNotFound, kSMErrorInvalidPlist}) {
    const CFErrorRef error = makeBlessingError(code);
    EXPECT_EQ(error->domain, "CFErrorDomainLaunchd");
    EXPECT_EQ(error->code, code);
    // The apostrophe is written as its three UTF-8 bytes, so the test pins the encoding and not
    // just the character. The last escape ends before "t", which is no hexadecimal digit.
    EXPECT_EQ(error->localizedDescription,
              "The operation couldn\xE2\x80\x99t be completed. "
              "(CFErrorDomainLaunchd error " +
                  std::to_string(code) + ".)");
  }
}

TEST(BlessingTool, RefusesToRunUnlessSudoStartedIt) {
  posix::ProcessRequest request;
  request.executable = KAVREL_BLESSING_TOOL;
  request.arguments = {KAVREL_BLESSING_TOOL, std::string(label)};
  // Sets sudo's variables by hand, without sudo being the parent: the tool must not take them as
  // proof of who started it.
  request.environment = {"SUDO_UID=0", "SUDO_USER=root"};
  std::string failure;
  const std::optional<posix::ProcessResult> ran = posix::runProcess(request, failure);
  ASSERT_TRUE(ran) << failure;
  // The refusal still follows the verdict format, 102 being 100 + 2. The explanation goes to
  // standard error, because parseVerdict accepts nothing besides the one line on standard output.
  EXPECT_EQ(ran->standardOutput, "blesshelper verdict 2\n");
  EXPECT_EQ(ran->status, 102);
  EXPECT_NE(ran->standardError.find("blesshelper: "), std::string::npos);
}

}  // namespace
}  // namespace kavrel::servicemanagement
