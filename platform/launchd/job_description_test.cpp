/*
 * Checks which property lists parseJobDescription accepts, what it makes of them and how it words
 * a refusal, then the rules for labels and service names. plist wraps a few keys in a complete
 * document. parsed and refusal each expect one outcome; on the other they record a failure and
 * return an empty value, so the test carries on instead of reading the wrong variant alternative.
 */
#include "platform/launchd/job_description.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavrel::launchd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         body + "</dict>\n</plist>\n";
}

// On a refusal the parser's message becomes the test failure, and the default JobDescription
// returned makes the caller's later expectations fail too, without a crash.
JobDescription parsed(const std::string& xml) {
  ParsedJobDescription result = parseJobDescription(xml);
  if (auto* error = std::get_if<JobDescriptionError>(&result)) {
    ADD_FAILURE() << error->message;
    return {};
  }
  return std::get<JobDescription>(result);
}

// The mirror of parsed: an accepted list is the failure here, and the empty string returned then
// cannot contain the text a case looks for.
std::string refusal(const std::string& xml) {
  ParsedJobDescription result = parseJobDescription(xml);
  if (auto* error = std::get_if<JobDescriptionError>(&result)) return error->message;
  ADD_FAILURE() << "accepted: " << xml;
  return {};
}

TEST(JobDescription, ReadsTheHelpersAndTheWatchdogsLists) {
  JobDescription helper =
      parsed(plist("\t<key>Label</key>\n\t<string>com.kavrel.app.helper</string>\n"
                   "\t<key>MachServices</key>\n\t<dict>\n\t\t<key>com.kavrel.app.helper</key>\n"
                   "\t\t<true/>\n\t</dict>\n\t<key>RunAtLoad</key>\n\t<true/>\n"
                   "\t<key>Program</key>\n\t<string>/Library/PrivilegedHelperTools/"
                   "com.kavrel.app.helper</string>\n"));
  EXPECT_EQ(helper.label, "com.kavrel.app.helper");
  EXPECT_EQ(helper.program, "/Library/PrivilegedHelperTools/com.kavrel.app.helper");
  // Only Program is given, so argv is filled in from it.
  EXPECT_THAT(helper.arguments, ElementsAre(helper.program));
  EXPECT_THAT(helper.machServices, ElementsAre("com.kavrel.app.helper"));
  EXPECT_TRUE(helper.runAtLoad);
  // Nothing in the list mentions KeepAlive, so this checks the default.
  EXPECT_FALSE(helper.keepAlive);

  // The installer writes the agent on a few long lines, with unknown keys ignored.
  JobDescription agent = parsed(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "    <key>Label</key><string>com.kavrel.wakelatch.watchdog</string>\n"
      "    <key>ProgramArguments</key><array><string>/bin/zsh</string>"
      "<string>/Users/alice/Library/Application Support/Kavrel/Wakelatch/wakelatch-watchdog.sh"
      "</string></array>\n"
      "    <key>RunAtLoad</key><true/>\n    <key>KeepAlive</key><true/>\n"
      "    <key>ProcessType</key><string>Background</string>\n"
      "    <key>LimitLoadToSessionType</key><array><string>Aqua</string></array>\n"
      "</dict></plist>");
  // There is no Program key: the first argument supplies it and also stays in argv, hence two
  // arguments. The script's path contains a space and is still one of them.
  EXPECT_EQ(agent.program, "/bin/zsh");
  EXPECT_EQ(agent.arguments.size(), 2u);
  EXPECT_TRUE(agent.keepAlive);
  EXPECT_EQ(agent.processType, "Background");
}

TEST(JobDescription, ReadsTheOptionalKeys) {
  JobDescription job = parsed(
      plist("<key>Label</key><string>x</string><key>Program</key><string>/bin/true</string>"
            "<key>ExitTimeOut</key><integer>2</integer>"
            "<key>EnvironmentVariables</key><dict><key>A</key><string>b &amp; c</string></dict>"
            "<key>StandardErrorPath</key><string>/tmp/err</string>"
            "<key>MachServices</key><dict><key>one</key><dict/><key>two</key><false/></dict>"));
  EXPECT_EQ(job.exitTimeOut, std::chrono::seconds(2));
  // The entity has been decoded by the time the value is stored.
  EXPECT_THAT(job.environmentVariables,
              ElementsAre(std::pair<std::string, std::string>("A", "b & c")));
  EXPECT_EQ(job.standardErrorPath, "/tmp/err");
  // An empty dictionary declares "one", while false leaves "two" out without refusing the list.
  EXPECT_THAT(job.machServices, ElementsAre("one"));
}

TEST(JobDescription, RefusesMalformedListsNamingWhatIsWrong) {
  const std::string program = "<key>Program</key><string>/bin/true</string>";
  // Each pair is a document and a part of the message it must produce. Some are turned away by the
  // plist reader, such as the unclosed <dict>, the duplicate key and the bad values under Unknown;
  // the others are well-formed and fail in Reader::job. The reader goes first, so the Dangling
  // case reports the key without a value although Program is missing as well.
  const std::pair<std::string, std::string> cases[] = {
      {"", "No document element"},
      {"<plist><dict>", "line 1"},
      {"<html/>", "not a property list"},
      {plist(program), "missing required key Label"},
      {plist("<key>Label</key><string>x</string>"), "missing Program or ProgramArguments"},
      {plist("<key>Label</key><true/>" + program), "line 5: Label must be a string"},
      {plist("<key>Label</key><string>a/b</string>" + program), "invalid Label"},
      {plist("<key>Label</key><string>x</string><key>Program</key><string>true</string>"),
       "Program must be an absolute path"},
      {plist("<key>Label</key><string>x</string><key>ProgramArguments</key><array>"
             "<string>sh</string></array>"),
       "must be an absolute path"},
      {plist("<key>Label</key><string>x</string><key>Label</key><string>y</string>" + program),
       "duplicate key \"Label\""},
      {plist("<key>Label</key><string>x</string><key>RunAtLoad</key><string>yes</string>" +
             program),
       "RunAtLoad must be a boolean"},
      {plist("<key>Label</key><string>x</string><key>KeepAlive</key><dict/>" + program),
       "KeepAlive conditions"},
      {plist("<key>Label</key><string>x</string><key>UserName</key><string>root</string>" +
             program),
       "UserName is not supported"},
      {plist("<key>Label</key><string>x</string><key>MachServices</key><dict>"
             "<key>../evil</key><true/></dict>" +
             program),
       "invalid MachServices name"},
      {plist("<key>Label</key><string>x</string><key>Unknown</key><integer>1x</integer>" + program),
       "malformed <integer>"},
      {plist("<key>Label</key><string>x</string><key>Unknown</key><blob/>" + program),
       "unknown element <blob>"},
      {plist("<key>Label</key><string>x</string>stray" + program), "unexpected text"},
      {plist("<key>Label</key><string>x</string><key>Dangling</key>"), "has no value"},
  };
  for (const auto& [xml, message] : cases) {
    // A substring is enough, so most cases leave the line number and the rest of the wording free.
    // The XML is printed because the loop gives no other clue to which case failed.
    EXPECT_THAT(refusal(xml), HasSubstr(message)) << xml;
  }
}

TEST(JobDescription, MachServiceNamesAndLabelsAreSafeAsPathsAndTargets) {
  EXPECT_TRUE(isValidMachServiceName("com.kavrel.app.helper"));
  // The slash and the leading dots matter because a service's name ends up as the last part of its
  // endpoint's path.
  for (const char* name : {"", ".hidden", "a/b", "a b", "..", "ü"}) {
    EXPECT_FALSE(isValidMachServiceName(name)) << name;
  }
  // Made of allowed characters, so that only the length, 81, can be the reason for refusing it.
  EXPECT_FALSE(isValidMachServiceName(std::string(81, 'a')));
  EXPECT_TRUE(isValidLabel("com.kavrel.wakelatch.watchdog"));
  EXPECT_FALSE(isValidLabel("gui/501"));
  // A newline is 0x0a, below the 0x20 limit; in describeDomain it would break the job's line in
  // two.
  EXPECT_FALSE(isValidLabel(std::string("a\nb")));
}

}  // namespace
}  // namespace kavrel::launchd
