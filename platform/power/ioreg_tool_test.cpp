/*
 * Runs runIoreg on a lid file that the test writes first, then compares the exit status and the
 * printed text. The fixture keeps the output of the latest run only, so one test can change the
 * lid and ask again.
 */
#include "platform/power/ioreg_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/power/test_locations.h"

namespace kavrel::power {
namespace {

using ::testing::HasSubstr;

class IoregToolTest : public testing::PowerFilesTest {
 protected:
  int ioreg(const std::vector<std::string>& arguments) {
    // runIoreg appends to its output, so without this a second run would still show the text of
    // the first.
    output_ = {};
    return runIoreg(arguments, locations_, output_);
  }
  void setLid(const std::string& text) { write(locations_.lidFile, text); }

  ToolOutput output_;
};

// What the watchdog asks, and the line it looks for.
const std::vector<std::string> kClamshell{"-r", "-k", "AppleClamshellState", "-d", "1"};

TEST_F(IoregToolTest, ShowsTheLidInTheRootDomain) {
  setLid("closed = yes\n");
  EXPECT_EQ(ioreg(kClamshell), 0);
  EXPECT_THAT(output_.out, ::testing::StartsWith("+-o IOPMrootDomain  <class IOPMrootDomain, "));
  EXPECT_THAT(output_.out, HasSubstr("\n  {\n"));
  EXPECT_THAT(output_.out, HasSubstr("\n    \"AppleClamshellState\" = Yes\n"));
  EXPECT_THAT(output_.out, ::testing::EndsWith("\n  }\n"));
  setLid("closed = no\n");
  EXPECT_EQ(ioreg(kClamshell), 0);
  EXPECT_THAT(output_.out, HasSubstr("\n    \"AppleClamshellState\" = No\n"));
}

TEST_F(IoregToolTest, AMachineWithoutALidMatchesNothing) {
  setLid("");
  EXPECT_EQ(ioreg(kClamshell), 0);
  EXPECT_EQ(output_.out, "");
  // Asked by class instead of by key, the same machine still shows its root domain, with the sleep
  // property alone.
  EXPECT_EQ(ioreg({"-r", "-c", "IOPMrootDomain"}), 0);
  EXPECT_THAT(output_.out, ::testing::Not(HasSubstr("Clamshell")));
  EXPECT_THAT(output_.out, HasSubstr("\"IOSleepSupported\" = Yes"));
}

TEST_F(IoregToolTest, RefusesWhatItDoesNotKnow) {
  // These fail while the arguments are parsed, before the lid is read, so no lid file is written
  // for them.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"-x"}, {"-k"}, {"-r", "-d", "deep"}, {"-d", "-1"}}) {
    EXPECT_EQ(ioreg(arguments), 1);
    EXPECT_THAT(output_.err, HasSubstr("usage: ioreg"));
  }
  // An unknown lid value must be a reported error with status 1; taken for a missing lid, it would
  // end quietly with status 0.
  setLid("closed = ajar\n");
  EXPECT_EQ(ioreg(kClamshell), 1);
  EXPECT_EQ(output_.err, "ioreg: " + locations_.lidFile + ": invalid value \"ajar\" for closed\n");
  setLid("closed = yes\n");
  // The lid is valid and the key matches here, so only the class can have emptied the output.
  EXPECT_EQ(ioreg({"-r", "-k", "AppleClamshellState", "-c", "IOService"}), 0);
  EXPECT_EQ(output_.out, "") << "another class";
}

}  // namespace
}  // namespace kavrel::power
