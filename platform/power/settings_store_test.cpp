/*
 * Calls the settings store directly, without pmset's argument and uid checks in front of it, and
 * reads the results back from the settings file and the journal.
 */
#include "platform/power/settings_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/power/journal.h"
#include "platform/power/test_locations.h"

namespace kavrel::power {
namespace {

using ::testing::HasSubstr;
using testing::PowerFilesTest;

TEST_F(PowerFilesTest, KeepsSleepDisabledAndJournalsEveryChange) {
  EXPECT_FALSE(std::get<Settings>(readSettings(locations_)).sleepDisabled);
  ASSERT_FALSE(setSleepDisabled(locations_, 1));
  // A repeated value is still a change to record, so the journal ends up with three entries for
  // two distinct values.
  ASSERT_FALSE(setSleepDisabled(locations_, 1));
  ASSERT_FALSE(setSleepDisabled(locations_, 0));
  EXPECT_EQ(std::get<Settings>(readSettings(locations_)).sleepDisabled, 0);
  const std::string text = contentOf(locations_.journalFile);
  EXPECT_THAT(sleepJournalValues(text), ::testing::Optional(::testing::ElementsAre("1", "1", "0")));
}

TEST_F(PowerFilesTest, RefusesASettingsFileItCannotRead) {
  write(locations_.settingsFile, "SleepDisabled = 2\n");
  EXPECT_THAT(std::get<ReadError>(readSettings(locations_)).message,
              HasSubstr("invalid value \"2\" for SleepDisabled"));
  // A returned error converts to true, so this expects the call to fail.
  EXPECT_TRUE(setSleepDisabled(locations_, 1));  // and does not overwrite it
  // A key the store does not know is refused too, since rewriting the file would drop it.
  write(locations_.settingsFile, "sleep = 1\n");
  EXPECT_THAT(std::get<ReadError>(readSettings(locations_)).message, HasSubstr("unknown key"));
}

}  // namespace
}  // namespace kavrel::power
