#include "platform/power/power_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/power/pmset_tool.h"
#include "platform/power/test_locations.h"

namespace kavrel::power {
namespace {

using ::testing::HasSubstr;
using testing::PowerFilesTest;

TEST_F(PowerFilesTest, ReadsTheLidFromTheSimulationFileElseTheLidSwitch) {
  struct LidCase {
    const char* name;
    std::optional<std::string> file;       // the simulation file; absent: none
    std::optional<std::string> lidSwitch;  // the Linux switch's state file; absent: none
    std::optional<bool> closed;
  };
  // Two cases set the file against a closed switch: `closed = no` must win and give open, and the
  // empty file must win and give no lid. A switch that cannot be read counts as no lid, not as an
  // error.
  const std::vector<LidCase> cases{
      {"closed", "closed = yes\n", std::nullopt, true},
      {"open", "closed = no\n", "state:      closed\n", false},
      {"an empty file: no lid", "", "state:      closed\n", std::nullopt},
      {"no file: the lid switch, closed", std::nullopt, "state:      closed\n", true},
      {"no file: the lid switch, open", std::nullopt, "state:      open\n", false},
      {"no file: a switch it cannot read", std::nullopt, "broken\n", std::nullopt},
      {"neither: a desktop", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const LidCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with neither source, since a file left by the case before would decide this
    // one. Removing what does not exist is not an error.
    std::filesystem::remove(locations_.lidFile);
    std::filesystem::remove_all(locations_.lidSwitchDirectory);
    if (c.file) write(locations_.lidFile, *c.file);
    if (c.lidSwitch) write(locations_.lidSwitchDirectory + "/LID0/state", *c.lidSwitch);
    const auto lid = readLid(locations_);
    ASSERT_TRUE(std::holds_alternative<std::optional<bool>>(lid));
    EXPECT_EQ(std::get<std::optional<bool>>(lid), c.closed);
  }
  // In turn: a value other than yes or no, an unknown key, and a line without an equals sign.
  for (const char* broken : {"closed = maybe\n", "open = yes\n", "closed\n"}) {
    write(locations_.lidFile, broken);
    EXPECT_TRUE(std::holds_alternative<ReadError>(readLid(locations_))) << broken;
  }
}

TEST_F(PowerFilesTest, ReadsTheBatterySimulation) {
  struct Case {
    std::string file;
    std::string printed;
  };
  // The second case covers a comment line, keys without spaces around the equals sign, and an id
  // of its own. The third gives only the percentage, so the state, the remaining time and the
  // source come from the defaults. The fourth shows that a state other than discharging, with no
  // source given, means AC power.
  const Case cases[] = {
      {"percent = 92\nstate = discharging\nremaining = 4:10\n",
       "Now drawing from 'Battery Power'\n"
       " -InternalBattery-0 (id=4653155)\t92%; discharging; 4:10 remaining present: true\n"},
      {"# plugged in\npercent=100\nstate=charged\nremaining=0:00\nid=7\n",
       "Now drawing from 'AC Power'\n"
       " -InternalBattery-0 (id=7)\t100%; charged; 0:00 remaining present: true\n"},
      {"percent = 15\n",
       "Now drawing from 'Battery Power'\n"
       " -InternalBattery-0 (id=4653155)\t15%; discharging; (no estimate) present: true\n"},
      {"percent = 80\nstate = AC attached\nremaining = not charging\n",
       "Now drawing from 'AC Power'\n"
       " -InternalBattery-0 (id=4653155)\t80%; AC attached; not charging present: true\n"},
      {"", "Now drawing from 'AC Power'\n"},  // a machine without a battery
  };
  for (const Case& test : cases) {
    write(locations_.batteryFile, test.file);
    auto sources = readPowerSources(locations_);
    ASSERT_TRUE(std::holds_alternative<PowerSources>(sources)) << test.file;
    EXPECT_EQ(formatPowerSources(std::get<PowerSources>(sources)), test.printed) << test.file;
  }
  // The less obvious ones are "4:7", which has a single minute digit, and the last, which is valid
  // in itself but lacks the percentage.
  for (const char* bad : {"percent = 101\n", "state = dead\npercent = 1\n", "remaining = 4:7\n",
                          "charge = 5\n", "percent\n", "state = charging\n"}) {
    write(locations_.batteryFile, bad);
    auto sources = readPowerSources(locations_);
    ASSERT_TRUE(std::holds_alternative<ReadError>(sources)) << bad;
    // The message has to name the file, as that is what tells the user which one to mend.
    EXPECT_THAT(std::get<ReadError>(sources).message, HasSubstr(locations_.batteryFile)) << bad;
  }
}

TEST_F(PowerFilesTest, WithoutABatteryFileReadsTheMachinesPowerSupply) {
  // No supply has been written yet, so this is the machine without a battery: the source line
  // stands alone.
  EXPECT_EQ(formatPowerSources(std::get<PowerSources>(readPowerSources(locations_))),
            "Now drawing from 'AC Power'\n");
  write(locations_.powerSupplyDirectory + "/BAT0/type", "Battery\n");
  write(locations_.powerSupplyDirectory + "/BAT0/capacity", "57\n");
  // std::get throws if the reading is a ReadError, which gtest reports as a failure of this test.
  const PowerSources sources = std::get<PowerSources>(readPowerSources(locations_));
  ASSERT_TRUE(sources.battery);
  EXPECT_EQ(sources.battery->percent, 57);
}

TEST_F(PowerFilesTest, ReadsTheThermalSimulationElseTheMachines) {
  // With no thermal file and no cpufreq files there is no record, and all three notes are printed.
  EXPECT_EQ(formatThermal(std::get<std::optional<CpuPowerRecord>>(readCpuPower(locations_))),
            "Note: No thermal warning level has been recorded\n"
            "Note: No performance warning level has been recorded\n"
            "Note: No CPU power status has been recorded\n");
  write(locations_.thermalFile,
        "CPU_Scheduler_Limit = 100\nCPU_Speed_Limit = 62\nCPU_Available_CPUs = 8\n");
  std::string printed =
      formatThermal(std::get<std::optional<CpuPowerRecord>>(readCpuPower(locations_)));
  // The time comes from the file's modification time, so only its shape is matched. The CPU count
  // is printed before the speed limit although the file has them the other way round.
  EXPECT_THAT(printed, ::testing::MatchesRegex(
                           "Note: No thermal warning level has been recorded\n"
                           "Note: No performance warning level has been recorded\n"
                           "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [-+][0-9]{4} CPU Power notify\n"
                           "\tCPU_Scheduler_Limit \t= 100\n\tCPU_Available_CPUs \t= 8\n"
                           "\tCPU_Speed_Limit \t= 62\n"));
  // One value above 100 makes the whole reading an error; it is not cut down to 100.
  write(locations_.thermalFile, "CPU_Speed_Limit = 150\n");
  EXPECT_TRUE(std::holds_alternative<ReadError>(readCpuPower(locations_)));

  // While the thermal file exists the cpufreq files are not looked at, so it has to go first.
  std::filesystem::remove(locations_.thermalFile);
  write(locations_.cpuDirectory + "/cpu0/cpufreq/cpuinfo_max_freq", "2000000\n");
  write(locations_.cpuDirectory + "/cpu0/cpufreq/scaling_max_freq", "1000000\n");
  const auto record = std::get<std::optional<CpuPowerRecord>>(readCpuPower(locations_));
  ASSERT_TRUE(record);
  // The allowed maximum of 1000000 is half of the hardware's 2000000, hence 50.
  EXPECT_EQ(record->speedLimit, 50);
}

}  // namespace
}  // namespace kavrel::power
