#include "platform/power/pmset_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace kavrel::power {
namespace {

using ::testing::HasSubstr;

class PmsetToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kavrel-pmset-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    locations_.directory = (root_ / "db").string();
    locations_.settingsFile = locations_.directory + "/settings";
    locations_.journalFile = locations_.directory + "/journal";
    locations_.batteryFile = locations_.directory + "/battery";
    locations_.thermalFile = locations_.directory + "/thermal";
    locations_.powerSupplyDirectory = (root_ / "none").string();
    locations_.cpuDirectory = (root_ / "none").string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  int pmset(std::vector<std::string> arguments, uid_t uid = 0) {
    output_ = {};
    return runPmset(arguments, "/usr/bin/pmset", uid, locations_, output_);
  }

  std::filesystem::path root_;
  PowerLocations locations_;
  ToolOutput output_;
};

TEST_F(PmsetToolTest, RootSwitchesSleepOffAndOnForEverySource) {
  for (const char* source : {"-a", "-b", "-c", "-u"}) {
    EXPECT_EQ(pmset({source, "disablesleep", "1"}), 0) << source;
    EXPECT_EQ(output_.err, "");
  }
  EXPECT_EQ(pmset({"disablesleep", "0"}), 0);
  EXPECT_EQ(pmset({"-g"}), 0);
  EXPECT_THAT(output_.out, HasSubstr(" SleepDisabled\t\t0\n"));
  EXPECT_EQ(pmset({"-g", "live"}), 0);
}

TEST_F(PmsetToolTest, RefusesOthersAndWhatItDoesNotKnow) {
  EXPECT_EQ(pmset({"-a", "disablesleep", "1"}, 501), 1);
  EXPECT_EQ(output_.err, "'/usr/bin/pmset' must be run as root...\n");
  EXPECT_FALSE(std::filesystem::exists(locations_.journalFile));
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{},
                                             {"-a"},
                                             {"-a", "disablesleep"},
                                             {"-a", "disablesleep", "2"},
                                             {"-a", "disablesleep", "1", "extra"},
                                             {"-a", "sleep", "0"},
                                             {"-x", "disablesleep", "1"},
                                             {"-g", "assertions"},
                                             {"-g", "batt", "more"}}) {
    EXPECT_EQ(pmset(arguments), 1);
    EXPECT_THAT(output_.err, HasSubstr("Usage: pmset"));
  }
  EXPECT_FALSE(std::filesystem::exists(locations_.journalFile));
}

TEST_F(PmsetToolTest, ReportsUnreadableReadingsAsErrors) {
  std::filesystem::create_directories(locations_.directory);
  { std::ofstream(locations_.thermalFile) << "CPU_Speed_Limit = fast\n"; }
  EXPECT_EQ(pmset({"-g", "therm"}), 1);
  EXPECT_EQ(output_.err,
            "pmset: " + locations_.thermalFile + ": invalid value \"fast\" for CPU_Speed_Limit\n");
  EXPECT_EQ(pmset({"-g", "ps"}), 0);
  EXPECT_EQ(output_.out, "Now drawing from 'AC Power'\n");
}

}  // namespace
}  // namespace kavrel::power
