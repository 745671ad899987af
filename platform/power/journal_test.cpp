/*
 * Checks the journal's reader on fixed texts, then its writers by reading back the file they
 * leave. The table pairs each text with the expected values, or with nullopt where one bad line
 * must spoil the whole text. The second test makes a settings change and a sleep, and expects both
 * in the journal in that order.
 */
#include "platform/power/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/power/settings_store.h"
#include "platform/power/test_locations.h"

namespace kavrel::power {
namespace {

using ::testing::HasSubstr;
using testing::PowerFilesTest;

TEST(SleepJournal, ReadsOnlyTheLinesTheJournalWrites) {
  using Values = std::vector<std::string>;
  // An empty journal is valid and yields an empty list, which is not the same as nullopt. With two
  // spaces after the time, the event itself begins with a space and so matches neither known form.
  const std::vector<std::pair<std::string, std::optional<Values>>> cases{
      {"", Values{}},
      {"1700000000.000000001 disablesleep 1\n1700000001.123456789 disablesleep 0\n",
       Values{"1", "0"}},
      {"1700000000.000000001 disablesleep 1", std::nullopt},          // cut short
      {"1700000000.000000001 sleep 1\n", std::nullopt},               // another setting
      {"1700000000 disablesleep 1\n", std::nullopt},                  // no nanoseconds
      {"1700000000.0001 disablesleep 1\n", std::nullopt},             // not nine digits
      {"1700000000.000000001 disablesleep on\n", std::nullopt},       // not a number
      {"1700000000.000000001 disablesleep 1 extra\n", std::nullopt},  // a fourth field
      {"1700000000.000000001  disablesleep 1\n", std::nullopt},       // two spaces
      {"1700000000.000000001 disablesleep 2\n", std::nullopt},        // not a value it sets
      {"1700000000.000000001 disablesleep 0\n1700000000.000000002 sleepnow\n",
       Values{"0", "sleepnow"}},
      {"1700000000.000000002 sleepnow now\n", std::nullopt},  // more after the event
      {"1700000000.000000002 sleepnow \n", std::nullopt},     // a space after it
      {"sleepnow\n", std::nullopt},                           // no time
      {"1700000000.00000000x sleepnow\n", std::nullopt},      // not a time
  };
  for (const auto& [text, values] : cases) {
    EXPECT_EQ(sleepJournalValues(text), values) << text;
  }
}

TEST_F(PowerFilesTest, JournalsASleepBesideTheSettingsChanges) {
  // Both calls return an error code that converts to true on failure, so ASSERT_FALSE demands
  // success and stops the test before the file is read.
  ASSERT_FALSE(setSleepDisabled(locations_, 0));
  ASSERT_FALSE(recordSleepNow(locations_));
  const std::string text = contentOf(locations_.journalFile);
  // Reading the file with sleepJournalValues ties the written format to the accepted one: if only
  // one of them changed, this would be nullopt.
  EXPECT_THAT(sleepJournalValues(text),
              ::testing::Optional(::testing::ElementsAre("0", "sleepnow")));
  EXPECT_EQ(std::get<Settings>(readSettings(locations_)).sleepDisabled, 0)
      << "a sleep changes no setting";
}

}  // namespace
}  // namespace kavrel::power
