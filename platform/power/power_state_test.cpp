#include "platform/power/power_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/power/pmset_tool.h"

namespace kavrel::power {
namespace {

using ::testing::HasSubstr;

class PowerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kavrel-power-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
    locations_.directory = (root_ / "db").string();
    locations_.settingsFile = locations_.directory + "/settings";
    locations_.journalFile = locations_.directory + "/journal";
    locations_.batteryFile = locations_.directory + "/battery";
    locations_.thermalFile = locations_.directory + "/thermal";
    locations_.lidFile = locations_.directory + "/lid";
    locations_.lidSwitchDirectory = (root_ / "lid").string();
    locations_.powerSupplyDirectory = (root_ / "power_supply").string();
    locations_.cpuDirectory = (root_ / "cpu").string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }

  std::filesystem::path root_;
  PowerLocations locations_;
};

TEST_F(PowerStateTest, KeepsSleepDisabledAndJournalsEveryChange) {
  EXPECT_FALSE(std::get<Settings>(readSettings(locations_)).sleepDisabled);
  ASSERT_FALSE(setSleepDisabled(locations_, 1));
  ASSERT_FALSE(setSleepDisabled(locations_, 1));
  ASSERT_FALSE(setSleepDisabled(locations_, 0));
  EXPECT_EQ(std::get<Settings>(readSettings(locations_)).sleepDisabled, 0);
  std::ifstream journal(locations_.journalFile);
  const std::string text((std::istreambuf_iterator<char>(journal)), {});
  EXPECT_THAT(sleepJournalValues(text), ::testing::Optional(::testing::ElementsAre("1", "1", "0")));
}

TEST(SleepJournal, ReadsOnlyTheLinesTheJournalWrites) {
  using Values = std::vector<std::string>;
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

TEST_F(PowerStateTest, JournalsASleepBesideTheSettingsChanges) {
  ASSERT_FALSE(setSleepDisabled(locations_, 0));
  ASSERT_FALSE(recordSleepNow(locations_));
  std::ifstream journal(locations_.journalFile);
  const std::string text((std::istreambuf_iterator<char>(journal)), {});
  EXPECT_THAT(sleepJournalValues(text),
              ::testing::Optional(::testing::ElementsAre("0", "sleepnow")));
  EXPECT_EQ(std::get<Settings>(readSettings(locations_)).sleepDisabled, 0)
      << "a sleep changes no setting";
}

TEST_F(PowerStateTest, ReadsTheLidFromTheSimulationFileElseTheLidSwitch) {
  struct LidCase {
    const char* name;
    std::optional<std::string> file;       // the simulation file; absent: none
    std::optional<std::string> lidSwitch;  // the Linux switch's state file; absent: none
    std::optional<bool> closed;
  };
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
    std::filesystem::remove(locations_.lidFile);
    std::filesystem::remove_all(locations_.lidSwitchDirectory);
    if (c.file) write(locations_.lidFile, *c.file);
    if (c.lidSwitch) write(locations_.lidSwitchDirectory + "/LID0/state", *c.lidSwitch);
    const auto lid = readLid(locations_);
    ASSERT_TRUE(std::holds_alternative<std::optional<bool>>(lid));
    EXPECT_EQ(std::get<std::optional<bool>>(lid), c.closed);
  }
  for (const char* broken : {"closed = maybe\n", "open = yes\n", "closed\n"}) {
    write(locations_.lidFile, broken);
    EXPECT_TRUE(std::holds_alternative<ReadError>(readLid(locations_))) << broken;
  }
}

TEST_F(PowerStateTest, RefusesASettingsFileItCannotRead) {
  write(locations_.settingsFile, "SleepDisabled = 2\n");
  EXPECT_THAT(std::get<ReadError>(readSettings(locations_)).message,
              HasSubstr("invalid value \"2\" for SleepDisabled"));
  EXPECT_TRUE(setSleepDisabled(locations_, 1));  // and does not overwrite it
  write(locations_.settingsFile, "sleep = 1\n");
  EXPECT_THAT(std::get<ReadError>(readSettings(locations_)).message, HasSubstr("unknown key"));
}

TEST_F(PowerStateTest, PrintsTheSettingsInTheRealLayout) {
  EXPECT_THAT(formatSettings(Settings{}),
              ::testing::StartsWith("System-wide power settings:\nCurrently in use:\n standby "));
  EXPECT_THAT(formatSettings(Settings{1}),
              ::testing::StartsWith("System-wide power settings:\n SleepDisabled\t\t1\n"
                                    "Currently in use:\n"));
  EXPECT_THAT(formatSettings(Settings{}), HasSubstr("\n Sleep On Power Button 1\n"));
  EXPECT_THAT(formatSettings(Settings{}), HasSubstr("\n sleep                1\n"));
}

TEST_F(PowerStateTest, ReadsTheBatterySimulation) {
  struct Case {
    std::string file;
    std::string printed;
  };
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
  for (const char* bad : {"percent = 101\n", "state = dead\npercent = 1\n", "remaining = 4:7\n",
                          "charge = 5\n", "percent\n", "state = charging\n"}) {
    write(locations_.batteryFile, bad);
    auto sources = readPowerSources(locations_);
    ASSERT_TRUE(std::holds_alternative<ReadError>(sources)) << bad;
    EXPECT_THAT(std::get<ReadError>(sources).message, HasSubstr(locations_.batteryFile)) << bad;
  }
}

TEST_F(PowerStateTest, FallsBackToThePowerSupplyEntries) {
  EXPECT_EQ(formatPowerSources(std::get<PowerSources>(readPowerSources(locations_))),
            "Now drawing from 'AC Power'\n");
  std::string battery = locations_.powerSupplyDirectory + "/BAT0/";
  write(battery + "type", "Battery\n");
  write(battery + "capacity", "57\n");
  write(battery + "status", "Discharging\n");
  write(battery + "energy_now", "25000000\n");
  write(battery + "power_now", "10000000\n");
  write(locations_.powerSupplyDirectory + "/AC/type", "Mains\n");
  write(locations_.powerSupplyDirectory + "/AC/online", "0\n");
  PowerSources sources = std::get<PowerSources>(readPowerSources(locations_));
  EXPECT_EQ(sources.drawingFrom, "Battery Power");
  ASSERT_TRUE(sources.battery);
  EXPECT_EQ(sources.battery->percent, 57);
  EXPECT_EQ(sources.battery->remaining, "2:30");
  write(battery + "status", "Charging\n");
  write(battery + "energy_full", "50000000\n");
  write(locations_.powerSupplyDirectory + "/AC/online", "1\n");
  sources = std::get<PowerSources>(readPowerSources(locations_));
  EXPECT_EQ(sources.drawingFrom, "AC Power");
  EXPECT_EQ(sources.battery->state, "charging");
  EXPECT_EQ(sources.battery->remaining, "2:30");
}

TEST_F(PowerStateTest, ReadsTheThermalSimulationAndCpufreq) {
  EXPECT_EQ(formatThermal(std::get<std::optional<CpuPowerRecord>>(readCpuPower(locations_))),
            "Note: No thermal warning level has been recorded\n"
            "Note: No performance warning level has been recorded\n"
            "Note: No CPU power status has been recorded\n");
  write(locations_.thermalFile,
        "CPU_Scheduler_Limit = 100\nCPU_Speed_Limit = 62\nCPU_Available_CPUs = 8\n");
  std::string printed =
      formatThermal(std::get<std::optional<CpuPowerRecord>>(readCpuPower(locations_)));
  EXPECT_THAT(printed, ::testing::MatchesRegex(
                           "Note: No thermal warning level has been recorded\n"
                           "Note: No performance warning level has been recorded\n"
                           "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} [-+][0-9]{4} CPU Power notify\n"
                           "\tCPU_Scheduler_Limit \t= 100\n\tCPU_Available_CPUs \t= 8\n"
                           "\tCPU_Speed_Limit \t= 62\n"));
  write(locations_.thermalFile, "CPU_Speed_Limit = 150\n");
  EXPECT_TRUE(std::holds_alternative<ReadError>(readCpuPower(locations_)));

  std::filesystem::remove(locations_.thermalFile);
  write(locations_.cpuDirectory + "/online", "0-1\n");
  for (const char* cpu : {"cpu0", "cpu1"}) {
    write(locations_.cpuDirectory + "/" + cpu + "/cpufreq/cpuinfo_max_freq", "2000000\n");
  }
  write(locations_.cpuDirectory + "/cpu0/cpufreq/scaling_max_freq", "2000000\n");
  write(locations_.cpuDirectory + "/cpu1/cpufreq/scaling_max_freq", "1500000\n");
  auto record = std::get<std::optional<CpuPowerRecord>>(readCpuPower(locations_));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->speedLimit, 75);
  EXPECT_EQ(record->availableCpus, 2);
  EXPECT_EQ(record->schedulerLimit, 100);
}

}  // namespace
}  // namespace kavrel::power
