/*
 * Runs the readers on files written into the fixture's temporary folders, so the expected values
 * follow from the text each test writes. The tests change files step by step and read again after
 * each change, which works because the readers keep nothing between calls.
 */
#include "platform/power/sys_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/power/test_locations.h"

namespace kavrel::power {
namespace {

using testing::PowerFilesTest;

// Goes from no entries to a discharging battery, then to a charging one, rewriting the same files.
TEST_F(PowerFilesTest, ReadsTheBatteryAndTheMainsFromThePowerSupplyEntries) {
  PowerSources sources = readSysPowerSources(locations_);
  EXPECT_EQ(sources.drawingFrom, "AC Power");
  EXPECT_FALSE(sources.battery);  // no entries: no battery
  std::string battery = locations_.powerSupplyDirectory + "/BAT0/";
  write(battery + "type", "Battery\n");
  write(battery + "capacity", "57\n");
  write(battery + "status", "Discharging\n");
  write(battery + "energy_now", "25000000\n");
  write(battery + "power_now", "10000000\n");
  write(locations_.powerSupplyDirectory + "/AC/type", "Mains\n");
  write(locations_.powerSupplyDirectory + "/AC/online", "0\n");
  sources = readSysPowerSources(locations_);
  EXPECT_EQ(sources.drawingFrom, "Battery Power");
  ASSERT_TRUE(sources.battery);
  EXPECT_EQ(sources.battery->percent, 57);
  // 25000000 / 10000000 is 2.5 hours, shown as 2:30. No energy_full exists yet, and discharging
  // does not need one.
  EXPECT_EQ(sources.battery->remaining, "2:30");
  write(battery + "status", "Charging\n");
  write(battery + "energy_full", "50000000\n");
  write(locations_.powerSupplyDirectory + "/AC/online", "1\n");
  sources = readSysPowerSources(locations_);
  EXPECT_EQ(sources.drawingFrom, "AC Power");
  EXPECT_EQ(sources.battery->state, "charging");
  // Now the time to full: (50000000 - 25000000) / 10000000 is 2.5 hours again, so the state is
  // checked as well to tell the two cases apart.
  EXPECT_EQ(sources.battery->remaining, "2:30");
}

TEST_F(PowerFilesTest, TakesTheSpeedLimitFromTheMostLimitedCpu) {
  EXPECT_FALSE(readSysCpuPower(locations_));  // no cpufreq: no record
  write(locations_.cpuDirectory + "/online", "0-1\n");
  for (const char* cpu : {"cpu0", "cpu1"}) {
    write(locations_.cpuDirectory + "/" + cpu + "/cpufreq/cpuinfo_max_freq", "2000000\n");
  }
  write(locations_.cpuDirectory + "/cpu0/cpufreq/scaling_max_freq", "2000000\n");
  write(locations_.cpuDirectory + "/cpu1/cpufreq/scaling_max_freq", "1500000\n");
  const std::optional<CpuPowerRecord> record = readSysCpuPower(locations_);
  ASSERT_TRUE(record);
  // cpu0 is at 100 percent and cpu1 at 1500000 / 2000000, or 75; the lower share wins.
  EXPECT_EQ(record->speedLimit, 75);
  EXPECT_EQ(record->availableCpus, 2);
  EXPECT_EQ(record->schedulerLimit, 100);
}

TEST_F(PowerFilesTest, CountsTheOnlineCpusByTheirRanges) {
  // In the last case "3-1" runs backwards and adds nothing, which leaves the single CPU 0.
  for (const auto& [text, count] : std::vector<std::pair<std::string, int>>{
           {"0\n", 1}, {"0-3\n", 4}, {"0-3,8-11\n", 8}, {"0,2,4\n", 3}, {"3-1,0\n", 1}}) {
    write(locations_.cpuDirectory + "/online", text);
    EXPECT_EQ(onlineCpus(locations_), count) << text;
  }
}

TEST_F(PowerFilesTest, ReadsTheFirstLidSwitchThatSaysOpenOrClosed) {
  EXPECT_EQ(readLidSwitch(locations_), std::nullopt);  // a desktop
  write(locations_.lidSwitchDirectory + "/LID0/state", "broken\n");
  EXPECT_EQ(readLidSwitch(locations_), std::nullopt);
  write(locations_.lidSwitchDirectory + "/LID1/state", "state:      closed\n");
  EXPECT_EQ(readLidSwitch(locations_), true);
  // LID0 sorts before LID1, so once it says something readable it decides, although LID1 still
  // says closed.
  write(locations_.lidSwitchDirectory + "/LID0/state", "state:      open\n");
  EXPECT_EQ(readLidSwitch(locations_), false);
}

}  // namespace
}  // namespace kavrel::power
